// The test relay broker (broker.py) as a child process: started on
// loopback with a fresh test CA and a phone approver (phone.py), driven by
// commands, watched through the events it reports. Stopped (and its files removed) on destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

class RelayBroker {
 public:
  struct Options {
    bool tls = true;
    std::string san = "localhost";  // the name the leaf certificate is issued for
  };
  explicit RelayBroker(Options opts);
  RelayBroker() : RelayBroker(Options{}) {}
  ~RelayBroker();
  RelayBroker(const RelayBroker&) = delete;
  RelayBroker& operator=(const RelayBroker&) = delete;

  int port() const { return port_; }
  // "wss://localhost:PORT/v1/agent/ws" (ws:// and 127.0.0.1 when plain).
  std::string URL() const;
  // The test root to trust (SSL_CERT_FILE).
  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
  // SPKI pin (base64 SHA-256) of "leaf", "intermediate" or "root".
  std::string spki(const std::string& which) const { return spki_.value(which, ""); }

  // The phone approver's P-256 key, standard base64 of the uncompressed
  // point (for "ready"/"approver-update"), and the same key compressed.
  const std::string& phonePub() const { return phonePub_; }
  const std::string& phonePubCompressed() const { return phonePubCompressed_; }

  // Runs a command and waits for its acknowledgement; the ack event.
  nlohmann::json Command(nlohmann::json cmd);

  using Pred = std::function<bool(const nlohmann::json&)>;
  // The next event after the last one returned that matches; nullopt after
  // the limit.
  std::optional<nlohmann::json> Next(const Pred& pred, std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::optional<nlohmann::json> Next(const std::string& ev, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // A received frame of type t.
  std::optional<nlohmann::json> NextFrame(const std::string& t, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // How many events so far match.
  int Count(const Pred& pred) const;
  int Count(const std::string& ev) const;

 private:
  void ReadEvents();
  void Stop();
  std::filesystem::path dir_;
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  int port_ = 0;
  bool tls_ = true;
  nlohmann::json spki_;
  std::string phonePub_, phonePubCompressed_;
  int nextCommand_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;  // guards events_ and ended_
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool ended_ = false;
  size_t cursor_ = 0;  // used only by the test's thread
};

}  // namespace testsupport
