// A loopback HTTP server for client tests that needs to misbehave: each
// connection's request is read and handed to a handler that writes raw bytes
// (a stalled answer, a trickle, a body without a length, an odd redirect)
// and may pause between them. Pauses end as soon as the server stops, so a
// test never waits out its own stall.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nettest {

struct RawRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class RawServer;

class Connection {
 public:
  Connection(int fd, const RawServer& server) : fd_(fd), server_(server) {}
  // False once the peer has gone or the server is stopping.
  bool Send(std::string_view bytes);
  // False when the server stops before the time is up.
  bool Pause(std::chrono::milliseconds d);

 private:
  int fd_;
  const RawServer& server_;
};

// A complete answer with Content-Length (unless the headers carry their own
// framing) and Connection: close.
std::string Answer(int status, const std::string& body, const std::vector<std::string>& headers = {});

class RawServer {
 public:
  using Handler = std::function<void(const RawRequest&, Connection&)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string URL(std::string_view path) const;
  int Port() const;
  // Every request read so far, in arrival order.
  std::vector<RawRequest> Requests() const;
  bool Stopping() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class Connection;
};

}  // namespace nettest
