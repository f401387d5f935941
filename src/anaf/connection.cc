#include "anaf/connection.h"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "anaf/token_key.h"

namespace anaf {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using common::ErrorKind;

namespace {

// Client signature schemes: RSA PKCS#1 v1.5 only, since OpenSSL 3 would
// otherwise choose RSA-PSS, which a token signer cannot make.
constexpr const char* kClientSigalgs = "RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA+SHA1";

bool IsIPLiteral(const std::string& name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

common::Result<std::shared_ptr<asio::ssl::context>> NewTLSContext(std::shared_ptr<common::Signer> signer,
                                                                  const common::Certificate& cert,
                                                                  const std::vector<common::Certificate>& chain) {
  if (cert.empty()) return common::Fail("no client certificate");
  auto key = TokenKey(std::move(signer));
  if (!key) return common::Fail(key.error());

  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return common::Fail("TLS context: " + common::OpenSSLError());
  // The asio context owns raw from here, even when a step below fails.
  auto ctx = std::make_shared<asio::ssl::context>(raw);
  auto fail = [](const char* what) { return common::Fail(fmt::format("{}: {}", what, common::OpenSSLError())); };

  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION) != 1) {
    return fail("TLS version");
  }
  // A server may ask for a new handshake (to request the client
  // certificate) as often as it likes.
  SSL_CTX_clear_options(raw, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(raw) != 1) return fail("trusted roots");
  if (SSL_CTX_set1_client_sigalgs_list(raw, kClientSigalgs) != 1) return fail("client signature schemes");
  if (SSL_CTX_use_certificate(raw, cert.x509()) != 1) return fail("client certificate");
  for (const auto& c : chain) {
    if (c.empty() || c == cert) continue;
    if (SSL_CTX_add1_chain_cert(raw, c.x509()) != 1) return fail("certificate chain");
  }
  if (SSL_CTX_use_PrivateKey(raw, key->get()) != 1) return fail("client key");
  return ctx;
}

common::Result<Endpoint> ParseEndpoint(const std::string& hostport) {
  Endpoint e;
  e.header = hostport;
  e.port = "443";
  std::string_view rest = hostport;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return common::Fail(fmt::format("address {}: missing ']'", hostport));
    e.name = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return common::Fail(fmt::format("address {}: unexpected text after ']'", hostport));
      e.port = std::string(rest.substr(1));
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    if (rest.find(':', colon + 1) != std::string_view::npos) {
      return common::Fail(fmt::format("address {}: too many colons", hostport));
    }
    e.name = std::string(rest.substr(0, colon));
    e.port = std::string(rest.substr(colon + 1));
  } else {
    e.name = hostport;
  }
  if (e.name.empty()) return common::Fail(fmt::format("address {}: missing host", hostport));
  if (e.port.empty() || e.port.size() > 5 || e.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(e.port) > 65535) {
    return common::Fail(fmt::format("address {}: invalid port", hostport));
  }
  return e;
}

const common::Error ErrStopped = common::Error::New(ErrorKind::Unavailable, "interogarea ANAF a fost oprită");

Connection::Connection(asio::ssl::context& tls, size_t maxBody, const common::OneShot* stop)
    : resolver_(ioc_), stream_(ioc_, tls), maxBody_(maxBody), stop_(stop) {
  parser_.body_limit(maxBody);
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  boost::system::error_code ignored;
  stream_.lowest_layer().close(ignored);
}

// Starts one operation and runs it to its end, to the deadline or to the
// stop, whichever comes first. At the deadline or the stop the resolver and
// the socket are closed; the operation then ends with an abort, which is
// reported as the timeout or the stop.
template <class Start>
boost::system::error_code Connection::Run(Deadline deadline, Start&& start) {
  // How often a running step looks at the stop: the context runs on the
  // caller's thread, so nothing else could wake it.
  constexpr std::chrono::milliseconds kStopPoll{20};
  boost::system::error_code result;
  bool done = false;
  start([&](const boost::system::error_code& ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc_.restart();
  for (;;) {
    if (done) break;
    if (stop_ != nullptr && stop_->IsClosed()) {
      stopped_ = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (ioc_.stopped()) ioc_.restart();
    ioc_.run_until(stop_ == nullptr ? deadline : std::min(deadline, now + kStopPoll));
  }
  if (!done) {
    timedOut_ = !stopped_;
    resolver_.cancel();
    Close();
    ioc_.restart();
    ioc_.run();
  }
  return result;
}

common::Error Connection::IOError(const boost::system::error_code& ec) const {
  if (stopped_) return ErrStopped;
  if (timedOut_) return common::Error::New(ErrorKind::DeadlineExceeded, "i/o timeout");
  if (ec == http::error::body_limit) {
    return common::Error::New(ErrorKind::ResourceExhausted, fmt::format("body over {} bytes", maxBody_));
  }
  if (ec == asio::ssl::error::stream_truncated) {
    return common::Error::New(ErrorKind::BadUpstream, "connection closed without TLS close_notify");
  }
  if (ec == http::error::partial_message) {
    return common::Error::New(ErrorKind::BadUpstream, "unexpected EOF (body cut short)");
  }
  return common::Error::New(ErrorKind::Unavailable, ec.message());
}

common::Status Connection::Open(const Endpoint& to, Deadline deadline) {
  tcp::resolver::results_type addrs;
  auto ec = Run(deadline, [&](auto done) {
    resolver_.async_resolve(to.name, to.port, [&addrs, done](const boost::system::error_code& e, auto results) {
      addrs = results;
      done(e);
    });
  });
  if (ec) return common::Fail(common::Errorf("lookup {}: {}", to.name, IOError(ec).text()));

  ec = Run(deadline, [&](auto done) { asio::async_connect(stream_.lowest_layer(), addrs, done); });
  if (ec) {
    auto err = IOError(ec);
    return common::Fail(common::Error::Make(err.ownKind().value_or(ErrorKind::Unavailable),
                                            fmt::format("dial tcp {}:{}: {}", to.name, to.port, err.text()), {}));
  }

  SSL* ssl = stream_.native_handle();
  if (IsIPLiteral(to.name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), to.name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, to.name.c_str());
    SSL_set1_host(ssl, to.name.c_str());
  }
  ec = Run(deadline, [&](auto done) { stream_.async_handshake(asio::ssl::stream_base::client, done); });
  if (ec) {
    auto err = IOError(ec);
    std::string text = err.text();
    long verify = SSL_get_verify_result(ssl);
    if (!timedOut_ && verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
    return common::Fail(common::Error::Make(err.ownKind().value_or(ErrorKind::Unavailable), "handshake: " + text, {}));
  }
  return common::Ok();
}

common::Status Connection::WriteGet(const std::string& target, const std::string& host, const std::string& cookie,
                                    Deadline deadline) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "Tindral-Conta/1.0");
  req.set(http::field::accept, "*/*");
  req.set(http::field::connection, "close");
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  auto ec = Run(deadline, [&](auto done) { http::async_write(stream_, req, done); });
  if (ec) return common::Fail(IOError(ec));
  return common::Ok();
}

common::Status Connection::ReadHead(Deadline deadline) {
  auto ec = Run(deadline, [&](auto done) { http::async_read_header(stream_, buffer_, parser_, done); });
  // A length over the cap is seen with the head; it is the body's fault.
  if (ec == http::error::body_limit && !timedOut_) {
    bodyTooLarge_ = true;
    return common::Ok();
  }
  if (ec) return common::Fail(IOError(ec));
  return common::Ok();
}

common::Result<Answer> Connection::ReadBody(Deadline deadline) {
  if (bodyTooLarge_) return common::Fail(IOError(http::error::body_limit));
  // A body framed by Content-Length or chunks ends where its framing says,
  // so the read stops there and a peer that then closes without
  // close_notify does no harm. A body framed by the end of the connection
  // is only complete with close_notify: without it (stream_truncated) it may
  // have been cut, and that is an error.
  auto ec = Run(deadline, [&](auto done) { http::async_read(stream_, buffer_, parser_, done); });
  if (ec) return common::Fail(IOError(ec));
  Close();

  auto& msg = parser_.get();
  Answer a;
  a.status = static_cast<int>(msg.result_int());
  a.contentType = std::string(msg[http::field::content_type]);
  a.location = std::string(msg[http::field::location]);
  auto cookies = msg.equal_range(http::field::set_cookie);
  for (auto it = cookies.first; it != cookies.second; ++it) a.setCookies.emplace_back(it->value());
  a.body = std::move(msg.body());
  return a;
}

}  // namespace anaf
