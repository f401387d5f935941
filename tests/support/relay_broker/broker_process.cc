/*
 * Runs the relay broker script under python3 as a child process that reads one JSON command per
 * line on stdin and writes one JSON event per line on stdout. A reader thread parses the events
 * into events_ under mu_ and wakes waiters through cv_. Next walks a shared cursor, so each event
 * is handed out at most once. Command and Count scan the whole list without moving that cursor.
 * The constructor blocks until the "listening" event supplies the port and pins, and Stop closes
 * stdin, reaps the child, joins the reader and removes the directory.
 */
#include "relay_broker/broker_process.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {
using namespace std::chrono_literals;
using nlohmann::json;

RelayBroker::RelayBroker(Options opts) : tls_(opts.tls) {
  char tmpl[] = "/tmp/chipkey-broker-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of anything exec'd. The dup2 copies made in the child have
  // the flag cleared, so only its stdin and stdout survive execv.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"/usr/bin/python3", CHIPKEY_RELAY_BROKER_SCRIPT, "--dir", dir_.string(),
                                   "--san", opts.san};
  if (!opts.tls) args.push_back("--plain");
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must stay alive until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    // If execv fails, _exit ends the child without running the copied parent's destructors. Its
    // stdout then closes, the reader sees end of file, and the "listening" wait below returns
    // early instead of taking 30 s.
    _exit(127);
  }
  // The parent must close its copies of the child's ends, or the reader would never see end of
  // file after the child exits.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  reader_ = std::thread([this] { ReadEvents(); });
  auto listening = Next("listening", 30s);
  if (!listening) {
    // A throwing constructor gets no destructor call, so Stop runs here to reap the child and join
    // the reader.
    Stop();
    throw std::runtime_error("the relay broker did not start");
  }
  port_ = (*listening)["port"].get<int>();
  spki_ = (*listening)["spki"];
  // value() yields "" when the event carries no phone keys.
  phonePub_ = (*listening).value("phone_pub", "");
  phonePubCompressed_ = (*listening).value("phone_pub_compressed", "");
}

RelayBroker::~RelayBroker() { Stop(); }

void RelayBroker::Stop() {
  if (pid_ <= 0) return;
  if (in_ >= 0) close(in_);  // end of commands: the broker stops
  in_ = -1;
  int status = 0;
  // Polls up to 100 times at 50 ms, about 5 s, for the broker to exit on its own before it is
  // killed.
  for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // The child is already reaped, so its stdout is closed and the reader's read returns 0; the join
  // cannot hang on a live broker.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RelayBroker::URL() const {
  return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + "/v1/agent/ws";
}

void RelayBroker::ReadEvents() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(out_, buf, sizeof buf);
    // A read of 0 (the child closed stdout) or an error ends the loop and marks the stream ended.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may hold several events or part of one. Only complete newline-terminated lines are
    // parsed, and the rest waits in pending for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      json ev = json::parse(line, nullptr, false);
      // Lines that are not JSON are dropped, because parse was called with exceptions off.
      if (ev.is_discarded()) continue;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

json RelayBroker::Command(json cmd) {
  int n = ++nextCommand_;
  // The sequence number pairs the ack with this command: the third command carries "n":3 and waits
  // for an ack event with n 3.
  cmd["n"] = n;
  std::string line = cmd.dump() + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("broker command not sent");
  }
  // Acknowledgements are looked for without moving the cursor.
  std::unique_lock lock(mu_);
  json ack;
  bool ok = cv_.wait_for(lock, 15s, [&] {
    for (const auto& ev : events_) {
      if (ev.value("ev", "") == "ack" && ev.value("n", 0) == n) {
        ack = ev;
        return true;
      }
    }
    // If the stream ends first, the wait stops with ack still null, and the throw below reports
    // it.
    return ended_;
  });
  if (!ok || ack.is_null()) throw std::runtime_error("broker did not acknowledge " + cmd.dump());
  return ack;
}

std::optional<json> RelayBroker::Next(const Pred& pred, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<json> found;
  cv_.wait_for(lock, limit, [&] {
    // The cursor also moves past events that do not match. A later Next with a different predicate
    // never sees those skipped events, though Count still does.
    for (; cursor_ < events_.size(); ++cursor_) {
      if (pred(events_[cursor_])) {
        // The post-increment makes the next search start after the returned event.
        found = events_[cursor_++];
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::optional<json> RelayBroker::Next(const std::string& ev, std::chrono::milliseconds limit) {
  return Next([&](const json& e) { return e.value("ev", "") == ev; }, limit);
}

std::optional<json> RelayBroker::NextFrame(const std::string& t, std::chrono::milliseconds limit) {
  return Next([&](const json& e) { return e.value("ev", "") == "recv" && e.contains("frame") &&
                                          e["frame"].is_object() && e["frame"].value("t", "") == t; },
              limit);
}

int RelayBroker::Count(const Pred& pred) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Counts over all events received so far, whatever the cursor position.
  for (const auto& e : events_) n += pred(e) ? 1 : 0;
  return n;
}

int RelayBroker::Count(const std::string& ev) const {
  return Count([&](const json& e) { return e.value("ev", "") == ev; });
}

}  // namespace testsupport
