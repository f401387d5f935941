// One connection to the service: TCP, the TLS 1.2 handshake with the
// token's certificate, one HTTP/1.1 request and its answer. Every step runs
// until a deadline given by the caller; a step that does not finish by then
// closes the socket and fails with DeadlineExceeded. A raised stop ends a
// step the same way, with ErrStopped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/crypto.h"
#include "common/error.h"
#include "common/sync.h"

namespace anaf {

using Deadline = std::chrono::steady_clock::time_point;

// The error of a call or a step that a raised stop ended.
extern const common::Error ErrStopped;

// The TLS settings of every connection of one client: TLS 1.2 only,
// renegotiation allowed, the server verified against the system's roots
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured), and one client
// certificate whose key is the token signer, offered with RSA PKCS#1 v1.5
// signature schemes only (SHA-256, -384, -512, SHA-1). The chain sent is
// cert followed by chain, leaving out empty entries and copies of cert.
[[nodiscard]] common::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSContext(
    std::shared_ptr<common::Signer> signer, const common::Certificate& cert,
    const std::vector<common::Certificate>& chain);

// Where to connect: the TLS name (and certificate name), the TCP port, and
// the text of the Host header.
struct Endpoint {
  std::string name;    // host name or IP literal, without brackets
  std::string port;
  std::string header;  // the setting as given: "host" or "host:port"
};

// "host" or "host:port" ("[::1]:8443" for IPv6); the port defaults to 443.
[[nodiscard]] common::Result<Endpoint> ParseEndpoint(const std::string& hostport);

struct Answer {
  int status = 0;
  std::string contentType;
  std::string location;
  std::vector<std::string> setCookies;
  std::string body;
};

class Connection {
 public:
  // maxBody: the most body bytes read; more is an error. stop (may be
  // null): when raised, the step in progress ends at once with an error, as
  // at its deadline.
  Connection(boost::asio::ssl::context& tls, size_t maxBody, const common::OneShot* stop = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves, connects and completes the first handshake.
  [[nodiscard]] common::Status Open(const Endpoint& to, Deadline deadline);
  // Writes a GET for target with the client's headers, in order.
  [[nodiscard]] common::Status WriteGet(const std::string& target, const std::string& host,
                                        const std::string& cookie, Deadline deadline);
  // Reads the status line and header fields (a renegotiation the server
  // asks for meanwhile is carried out, and the token signs again).
  [[nodiscard]] common::Status ReadHead(Deadline deadline);
  // Reads the body to the end of its framing. More than maxBody bytes, a
  // Content-Length not reached or an unfinished chunk are errors; a body
  // framed by the end of the connection must end with TLS close_notify.
  [[nodiscard]] common::Result<Answer> ReadBody(Deadline deadline);
  void Close();

 private:
  template <class Start>
  boost::system::error_code Run(Deadline deadline, Start&& start);
  common::Error IOError(const boost::system::error_code& ec) const;

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response_parser<boost::beast::http::string_body> parser_;
  size_t maxBody_;
  const common::OneShot* stop_;
  bool bodyTooLarge_ = false;  // the head announced more than maxBody_
  bool timedOut_ = false;
  bool stopped_ = false;
};

}  // namespace anaf
