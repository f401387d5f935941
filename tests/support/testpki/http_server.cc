/*
 * Serves canned or computed HTTP responses on a loopback port for tests. One httplib server sends
 * every GET and POST to Impl::Serve. Serve counts the hit, keeps the last body for the path, and
 * calls the handler registered for that exact path, or answers 404. Routes can be set or replaced
 * while requests are served, because routes, hits and bodies share one mutex with the query
 * methods.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testpki/testpki.h"

namespace testsupport {

// Binding to port 0 lets the kernel choose a port, which is then read back. Once the socket
// closes, nothing reserves that port for the caller.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  // The port is stored in network byte order, so it must be converted back.
  return ntohs(a.sin_port);
}

struct HttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;  // guards routes, hits, bodies
  std::map<std::string, std::function<HttpResponse(const HttpRequest&)>> routes;
  std::map<std::string, int> hits;
  std::map<std::string, std::string> bodies;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    HttpRequest r{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) r.headers[k] = v;
    std::function<HttpResponse(const HttpRequest&)> handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Hits and bodies are recorded before the route lookup, so requests to unrouted paths that
      // get a 404 are counted too.
      hits[req.path]++;
      bodies[req.path] = req.body;
      auto it = routes.find(req.path);
      // The handler is copied under the lock, so it stays callable even if SetHandler replaces the
      // route meanwhile.
      if (it != routes.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    HttpResponse out = handler(r);  // called without the lock: it may block
    res.status = out.status;
    for (const auto& [name, value] : out.headers) res.set_header(name, value);
    res.set_content(out.body, out.contentType);
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  auto serve = [im](const httplib::Request& req, httplib::Response& res) { im->Serve(req, res); };
  im->server.Get(".*", serve);
  im->server.Post(".*", serve);
  // An exception thrown by a handler becomes a 500 with fixed text instead of ending the server
  // thread.
  im->server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("handler failed", "text/plain");
  });
  // bind_to_any_port returns the chosen port, or a negative value when binding fails.
  im->port = im->server.bind_to_any_port("127.0.0.1");
  if (im->port <= 0) throw std::runtime_error("HttpServer: cannot bind 127.0.0.1");
  // listen_after_bind blocks in this thread until stop() is called.
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  while (!im->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  // stop() ends the listen loop, which lets the thread be joined.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpServer::Set(const std::string& path, int status, const std::string& contentType,
                     const std::string& body) {
  HttpResponse r{status, contentType, body};
  // The response is captured by value, so every request to the path gets the same copy.
  SetHandler(path, [r](const HttpRequest&) { return r; });
}

void HttpServer::SetHandler(const std::string& path, std::function<HttpResponse(const HttpRequest&)> handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A second registration for the same path replaces the first one.
  impl_->routes[path] = std::move(handler);
}

std::string HttpServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int HttpServer::Port() const { return impl_->port; }

int HttpServer::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::string HttpServer::LastBody(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->bodies.find(path);
  // An unrequested path gives "", the same as an empty body.
  return it == impl_->bodies.end() ? "" : it->second;
}

}  // namespace testsupport
