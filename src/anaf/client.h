// The ANAF SPV client: lists the messages and downloads the documents of
// the service's private virtual space for the holder of the token, over
// mutual TLS with the token's certificate.
//
// Each request uses a fresh connection (the service's gateway may ask for
// the certificate by renegotiating), redirects are followed by the client
// itself up to a bound, and the cookies the gateway sets are kept for the
// client's lifetime. Not safe for two threads at once: the relay
// serialises its calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "anaf/connection.h"
#include "anaf/url.h"
#include "common/crypto.h"
#include "common/error.h"
#include "common/sync.h"

namespace boost::asio::ssl {
class context;
}

namespace anaf {

// The service's host when CHIPKEY_ANAF_HOST is not set.
inline constexpr char kDefaultHost[] = "webserviceapl.anaf.ro";
inline constexpr char kBasePath[] = "/SPVWS2/rest";

// One request and its answer on its connection; connect and the first
// handshake have a limit of the same length of their own.
inline constexpr std::chrono::milliseconds kHopTimeout{60'000};
// Redirects followed for one call: a gateway's login loop ends with an
// error instead of running for ever.
inline constexpr int kMaxRedirects = 12;
// The most bytes of an answer body read; the body is held in memory whole.
inline constexpr size_t kMaxBody = 64u << 20;

struct Options {
  // "host" or "host:port"; empty means CHIPKEY_ANAF_HOST, else kDefaultHost.
  std::string host;
  // Tests make these small; the defaults are the service's.
  std::chrono::milliseconds hopTimeout = kHopTimeout;
  size_t maxBody = kMaxBody;
};

// What one exchange (with its redirects) brought back.
struct Response {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One downloaded document, with the content type the service gave it.
struct Document {
  std::string Body;
  std::string ContentType;
};

class Client {
 public:
  // Cannot fail: TLS settings that cannot be built (a certificate the
  // library refuses, a host setting that does not parse) make every call
  // fail at its connection step instead.
  static std::unique_ptr<Client> NewClient(std::shared_ptr<common::Signer> signer, common::Certificate cert,
                                           std::vector<common::Certificate> chain, Options opts = {});
  ~Client();

  [[nodiscard]] common::Result<std::string> ListaMesaje(int64_t days, const common::OneShot& stop);
  [[nodiscard]] common::Result<Document> Descarcare(const std::string& id, const common::OneShot& stop);

  // One exchange for pathAndQuery under the base path, redirects followed.
  // A raised stop (may be null) ends it before the next request and during
  // one, with ErrStopped.
  [[nodiscard]] common::Result<Response> Do(std::string_view pathAndQuery, const common::OneShot* stop = nullptr);
  // Do, then anything but 200 is an error.
  [[nodiscard]] common::Result<Response> Get(std::string_view pathAndQuery, const common::OneShot* stop = nullptr);

  std::string cookieHeader() const;
  void storeCookies(const std::vector<std::string>& setCookies);
  const std::string& host() const { return endpoint_.header; }

 private:
  Client() = default;
  [[nodiscard]] common::Result<Answer> Hop(const URL& url, const common::OneShot* stop);

  std::shared_ptr<boost::asio::ssl::context> tls_;
  common::Error setupError_ = common::Error::New("");  // why tls_ or endpoint_ is missing
  Endpoint endpoint_;
  std::string base_;
  Options opts_;
  std::map<std::string, std::string> cookies_;  // name -> value
};

// After blanks, tabs, CR and LF, the next byte is "{" or "[".
bool looksLikeJSON(std::string_view body);

}  // namespace anaf
