/*
 * Runs a small HTTP/1.1 server on a free loopback port for client tests. The constructor binds and
 * listens, then starts an acceptor thread that polls every 50 ms and gives each accepted
 * connection its own worker thread. The worker reads one request, records it, and passes it with a
 * Connection to the test's handler. Send and Pause watch the shared stopping flag, so the
 * destructor can set it, wake paused handlers, and join the acceptor before the workers. Answer
 * builds a full response that closes the connection after the body.
 */
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nettest {

// Shared by the acceptor, every worker and the owning RawServer. The threads hold a raw pointer to
// it, which stays valid because the destructor joins every thread before impl_ is freed.
struct RawServer::Impl {
  Handler handler;
  int listenFd = -1;
  int port = 0;
  // Read without the lock by the polling loops. It is written under mu so that a Pause waiting on
  // wake cannot miss the change.
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;  // guards requests, workers; pairs with wake
  std::condition_variable wake;
  std::vector<RawRequest> requests;
  std::vector<std::thread> workers;
  std::thread acceptor;
};

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads one request (head and Content-Length body); false when the peer
// closes first or the server stops.
bool ReadRequest(int fd, const std::atomic<bool>& stopping, RawRequest* out) {
  std::string data;
  size_t headEnd = std::string::npos;
  size_t want = 0;
  char buf[4096];
  while (!stopping) {
    // Reading ends once the head is found and the buffer holds the head, the blank line and
    // Content-Length more bytes. With no Content-Length, want stays 0, so the head alone is
    // enough.
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
    pollfd p{fd, POLLIN, 0};
    // The 50 ms poll lets the loop notice stopping instead of blocking in recv.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    // The head is parsed only once, when the blank line first appears in the buffer.
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      size_t lineEnd = data.find("\r\n");
      const std::string requestLine = data.substr(0, lineEnd);
      const size_t sp1 = requestLine.find(' ');
      const size_t sp2 = requestLine.find(' ', sp1 + 1);
      out->method = requestLine.substr(0, sp1);
      out->target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd + 2;
      while (pos < headEnd) {
        const size_t end = data.find("\r\n", pos);
        const std::string line = data.substr(pos, end - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          // Names are lowercased and leading spaces dropped from values; a repeated header keeps
          // its last value.
          out->headers[Lower(line.substr(0, colon))] = value;
        }
        pos = end + 2;
      }
      if (auto it = out->headers.find("content-length"); it != out->headers.end()) want = std::stoul(it->second);
      // A client that asked to wait before sending its body gets the interim 100 response, so the
      // body follows without that wait.
      if (auto it = out->headers.find("expect"); it != out->headers.end() && Lower(it->second) == "100-continue") {
        const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(fd, cont.data(), cont.size(), MSG_NOSIGNAL);
      }
    }
  }
  if (stopping) return false;
  // Bytes past Content-Length are ignored.
  out->body = data.substr(headEnd + 4, want);
  return true;
}

}  // namespace

// Returns false if the server stops or a send fails, and resumes partial sends from where they
// stopped. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.Stopping()) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits for d or until the server stops. It returns true after the full wait, and false as soon as
// stopping is set, or at once if it already is.
bool Connection::Pause(std::chrono::milliseconds d) {
  auto& im = *server_.impl_;
  std::unique_lock lock(im.mu);
  return !im.wake.wait_for(lock, d, [&] { return im.stopping.load(); });
}

// Adds Connection: close, plus a Content-Length from the body unless a given header already frames
// it (names compared ignoring case). For example, Answer(302, "", {"Location: /to"}) gets
// Content-Length: 0.
std::string Answer(int status, const std::string& body, const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nConnection: close\r\n";
  bool framed = false;
  for (const auto& h : headers) {
    out += h + "\r\n";
    const std::string name = Lower(h.substr(0, h.find(':')));
    framed = framed || name == "content-length" || name == "transfer-encoding";
  }
  if (!framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

RawServer::RawServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  im->handler = std::move(handler);
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname reads back
  // below.
  im->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (im->listenFd < 0 || ::bind(im->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(im->listenFd, 16) != 0 || ::getsockname(im->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Any failure closes the socket and throws before a thread is started.
    if (im->listenFd >= 0) ::close(im->listenFd);
    throw std::runtime_error("RawServer: cannot listen on 127.0.0.1");
  }
  im->port = ntohs(addr.sin_port);
  const RawServer* self = this;
  im->acceptor = std::thread([im, self] {
    while (!im->stopping) {
      pollfd p{im->listenFd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(im->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(im->mu);
      im->workers.emplace_back([im, self, fd] {
        RawRequest req;
        if (ReadRequest(fd, im->stopping, &req)) {
          {
            std::lock_guard l(im->mu);
            // The request is recorded before the handler runs, so Requests shows it even while the
            // handler stalls until shutdown.
            im->requests.push_back(req);
          }
          Connection conn(fd, *self);
          im->handler(req, conn);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
    }
  });
}

// stopping is set under mu before wake is notified, so a Pause caught between its check and its
// wait still wakes. The acceptor is joined first because it is the only thread that adds to
// workers.
RawServer::~RawServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->acceptor.join();
  // The acceptor has ended: nobody adds workers any more.
  for (auto& w : impl_->workers) w.join();
  ::close(impl_->listenFd);
}

// The path is appended as given; an empty path yields the server's base address.
std::string RawServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int RawServer::Port() const { return impl_->port; }

// Returns a copy taken under the lock, in the order the workers recorded the requests.
std::vector<RawRequest> RawServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool RawServer::Stopping() const { return impl_->stopping; }

}  // namespace nettest
