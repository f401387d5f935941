// The route table, the Host and origin checks that every request passes, and
// the listener the API is served on.
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/log.h"
#include "web/cors.h"
#include "web/form.h"
#include "web/handler.h"
#include "web/respond.h"
#include "web/sign_pdf.h"

namespace web {

const common::Error ErrAddressInUse = common::Error::New("bind: address already in use");
const common::Error ErrServerClosed = common::Error::New("http: Server closed");

namespace {

constexpr const char* kRefusedOrigin =
    "cerere respinsă: pagina de pe care vine nu are voie să folosească agentul de semnare";
constexpr const char* kMisdirected =
    "misdirected request: the Host header must name this agent as 127.0.0.1, localhost or [::1] with its port";

// Concurrent requests each get a worker: a confirmation dialog can hold one
// for as long as the user takes.
constexpr size_t kWorkers = 32;

// From this size up, a buffer gets pages of its own from the system.
constexpr int kMappedBufferBytes = 1 << 20;

void InternalError(httplib::Response& res) {
  res.set_header("Connection", "close");
  WriteJSON(res, 500, ErrorBody("internal server error"));
}

// The first layer of every route: a failing endpoint answers 500 and the
// server goes on serving.
httplib::Server::Handler Recover(httplib::Server::Handler h) {
  return [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    try {
      h(req, res);
    } catch (const std::exception& e) {
      common::log::Printf("[web] {} {} failed: {}", req.method, req.path, e.what());
      InternalError(res);
    } catch (...) {
      common::log::Printf("[web] {} {} failed", req.method, req.path);
      InternalError(res);
    }
  };
}

httplib::Server::HandlerWithContentReader Recover(httplib::Server::HandlerWithContentReader h) {
  return [h = std::move(h)](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& body) {
    try {
      h(req, res, body);
    } catch (const std::exception& e) {
      common::log::Printf("[web] {} {} failed: {}", req.method, req.path, e.what());
      InternalError(res);
    } catch (...) {
      common::log::Printf("[web] {} {} failed", req.method, req.path);
      InternalError(res);
    }
  };
}

void SetCORSHeaders(httplib::Response& res, const std::string& origin) {
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
  res.set_header("Access-Control-Max-Age", "600");
  // Lets a portal page read the signed file's name and the level reached
  // from the download.
  res.set_header("Access-Control-Expose-Headers",
                 "Content-Disposition, X-Signature-Level, X-Signature-Warning, X-PDFA-Kept");
}

// Runs before the body is read, so a refused request never gets that far;
// such early answers close the connection, or the unread body would be
// taken for the next request. The Host check comes first, before even a
// preflight is answered: a request under a foreign name gets nothing else.
// The 413 text for any body but an uploaded PDF.
std::string BodyTooLargeText(size_t limit) {
  return fmt::format("request body too large: the limit is {} bytes", limit);
}

httplib::Server::HandlerWithResponse RequestChecks(std::shared_ptr<const std::set<std::string>> hosts,
                                                   std::shared_ptr<const OriginSets> origins,
                                                   std::shared_ptr<const ChipkeyHandler> handler) {
  return [hosts = std::move(hosts), origins = std::move(origins), handler = std::move(handler)](
             const httplib::Request& req, httplib::Response& res) {
    // The request object is the server's own, made for this request; the
    // library hands it over as const only by habit.
    TakeOverMultipart(const_cast<httplib::Request&>(req));
    if (req.get_header_value_count("Host") != 1 || !hostAllowed(req.get_header_value("Host"), *hosts)) {
      res.set_header("Connection", "close");
      WriteJSON(res, 421, ErrorBody(kMisdirected));
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool hasOrigin = req.has_header("Origin");
    const std::string origin = req.get_header_value("Origin");
    const bool allowed = !hasOrigin || originAllowed(origin, *origins);
    if (hasOrigin && allowed) SetCORSHeaders(res, origin);
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!allowed && req.method != "GET" && req.method != "HEAD") {
      res.set_header("Connection", "close");
      WriteJSON(res, 403, ErrorBody(kRefusedOrigin));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Over the limit by its announced length: answered before a byte of it
    // is read, and no more of it is.
    if (auto length = ContentLength(req)) {
      const bool pdf = handler->IsUploadRoute(req.path);
      const size_t limit = pdf ? handler->MaxUploadBytes() : kMaxFormBytes;
      if (*length > limit) {
        res.set_header("Connection", "close");
        WriteJSON(res, 413, ErrorBody(pdf ? PDFTooLargeText(handler->MaxPDFBytes()) : BodyTooLargeText(limit)));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  };
}

}  // namespace

void NewRouter(std::shared_ptr<ChipkeyHandler> handler, httplib::Server& srv, const std::string& listenHost,
               int port) {
  using namespace std::placeholders;
  ChipkeyHandler* h = handler.get();
  auto get = [&](const char* path, void (ChipkeyHandler::*fn)(const httplib::Request&, httplib::Response&)) {
    srv.Get(path, Recover([handler, h, fn](const httplib::Request& req, httplib::Response& res) {
              (h->*fn)(req, res);
            }));
  };
  auto post = [&](const char* path, void (ChipkeyHandler::*fn)(const httplib::Request&, httplib::Response&,
                                                               const httplib::ContentReader&)) {
    srv.Post(path, Recover([handler, h, fn](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& body) { (h->*fn)(req, res, body); }));
  };

  auto hosts = std::make_shared<const std::set<std::string>>(ServedHosts(listenHost, port));
  auto checks = RequestChecks(std::move(hosts), std::make_shared<const OriginSets>(CORS(AllowedOrigins())), handler);
  srv.set_pre_routing_handler(checks);
  // A client that asks before sending its body (curl does for large ones)
  // hears a refusal before it sends anything. The checks run on a scratch
  // answer: one that lets the request through runs again before routing.
  srv.set_expect_100_continue_handler([checks](const httplib::Request& req, httplib::Response& res) {
    httplib::Response scratch;
    if (checks(req, scratch) == httplib::Server::HandlerResponse::Unhandled) return 100;
    res = std::move(scratch);
    return res.status;
  });

  get("/about", &ChipkeyHandler::About);
  get("/api/health", &ChipkeyHandler::Health);
  get("/api/slots", &ChipkeyHandler::ListChipkeys);
  get("/api/diagnostics", &ChipkeyHandler::Diagnostics);
  post("/api/enroll", &ChipkeyHandler::Enroll);
  post("/api/authenticate", &ChipkeyHandler::Authenticate);
  post("/api/approve", &ChipkeyHandler::Approve);
  post("/api/logout", &ChipkeyHandler::Logout);
  get("/api/certificates", &ChipkeyHandler::ListCertificates);
  post("/api/certificates/select", &ChipkeyHandler::SelectCertificate);
  post("/api/sign", &ChipkeyHandler::SignData);
  post("/api/sign-pdf", &ChipkeyHandler::SignPDF);
  post("/api/extend-pdf", &ChipkeyHandler::ExtendPDF);

  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    InternalError(res);
  });
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      WriteJSON(res, res.status, ErrorBody(res.status == 404 ? "not found" : "request refused"));
    }
  });
  // The library's own cap is only a backstop: every route's limit is
  // checked before its body is read, and counted while it is read.
  srv.set_payload_max_length(std::max(handler->MaxUploadBytes(), kMaxFormBytes));
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
}

namespace {

// Host and port of "host:port", ":port" or "[v6]:port".
common::Status SplitHostPort(const std::string& address, std::string& host, int& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return common::Fail(fmt::format("address {}: missing port in address", address));
  std::string h = address.substr(0, colon);
  const std::string p = address.substr(colon + 1);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return common::Fail(fmt::format("address {}: missing ']' in address", address));
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return common::Fail(fmt::format("address {}: too many colons in address", address));
  }
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) {
    return common::Fail(fmt::format("address {}: invalid port", address));
  }
  host = h;
  return common::Ok();
}

void SetListenOptions(int fd) {
  // SO_REUSEADDR only: with SO_REUSEPORT a second server could bind the
  // same port and "address in use" would never be reported.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Accepted connections inherit this: without it the kernel holds back the
  // tail of each answer on a kept-alive connection for tens of milliseconds.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Why binding failed: the library only says that it did, so bind once more
// ourselves to learn the reason.
int BindErrno(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) return EADDRNOTAVAIL;
  int err = 0;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    SetListenOptions(fd);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      close(fd);
      err = 0;
      break;
    }
    err = errno;
    close(fd);
  }
  freeaddrinfo(list);
  return err;
}

}  // namespace

common::Result<std::unique_ptr<Listener>> Listen(const std::string& address) {
  std::string host;
  int port = 0;
  if (auto st = SplitHostPort(address, host, port); !st) {
    return common::Fail(common::Errorf("listen tcp {}: {}", address, st.error()));
  }
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  std::unique_ptr<Listener> l(new Listener());
  l->server_ = std::make_unique<httplib::Server>();
  Listener* raw = l.get();
  l->server_->set_socket_options([raw](int fd) {
    SetListenOptions(fd);
    std::lock_guard lock(raw->mu_);
    raw->fd_ = fd;
  });
  int bound = port;
  if (port == 0) {
    bound = l->server_->bind_to_any_port(bindHost);
  } else if (!l->server_->bind_to_port(bindHost, port)) {
    bound = -1;
  }
  if (bound < 0) {
    std::lock_guard lock(l->mu_);
    l->fd_ = -1;
    int err = BindErrno(bindHost, port);
    if (err == EADDRINUSE) return common::Fail(common::Errorf("listen tcp {}: {}", address, common::W(ErrAddressInUse)));
    return common::Fail(common::Errorf("listen tcp {}: bind: {}", address, err ? std::strerror(err) : "failed"));
  }
  l->host_ = bindHost;
  l->port_ = bound;
  return l;
}

Listener::~Listener() {
  Close();
  std::lock_guard lock(mu_);
  // A socket never handed to the serving loop is still ours to close.
  if (!served_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!served_) return;
  if (server_->is_running()) {
    server_->stop();
  } else if (fd_ >= 0) {
    // The accept loop has not started yet: shutting the socket down makes
    // it end at once when it does, so serving always ends.
    ::shutdown(fd_, SHUT_RDWR);
  }
}

common::Status ServeWith(std::shared_ptr<ChipkeyHandler> handler, Listener& listener, bool quiet) {
  {
    std::lock_guard lock(listener.mu_);
    if (listener.closed_ || listener.served_) return common::Fail(ErrServerClosed);
    listener.served_ = true;
  }
  // Buffers of a MiB and more (uploads, answers, their parts) are mapped on
  // their own and unmapped when freed. By default glibc raises this
  // threshold to the size of the first such buffer freed and keeps the
  // later ones in its heaps, so the agent at rest would stay as large as
  // the documents it had signed.
  mallopt(M_MMAP_THRESHOLD, kMappedBufferBytes);
  httplib::Server& srv = *listener.server_;
  NewRouter(std::move(handler), srv, listener.Host(), listener.Port());
  if (!quiet) {
    srv.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      common::log::Printf("[http] {} | {} | {} {}", res.status, req.remote_addr, req.method, req.path);
    });
  }
  const bool ok = srv.listen_after_bind();
  bool closed = false;
  {
    std::lock_guard lock(listener.mu_);
    closed = listener.closed_;
    listener.fd_ = -1;  // closed by the server
  }
  if (closed) return common::Fail(ErrServerClosed);
  if (ok) return common::Fail(ErrServerClosed);
  return common::Fail(fmt::format("accept tcp {}:{}: {}", listener.Host(), listener.Port(), std::strerror(errno)));
}

common::Status Serve(std::shared_ptr<ChipkeyHandler> handler, Listener& listener) {
  return ServeWith(std::move(handler), listener, false);
}

common::Status ServeQuiet(std::shared_ptr<ChipkeyHandler> handler, Listener& listener) {
  return ServeWith(std::move(handler), listener, true);
}

}  // namespace web
