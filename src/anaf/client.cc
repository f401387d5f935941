/*
 * Talks to the ANAF service over HTTPS, with a TLS context built on the token's signer,
 * certificate and chain. NewClient picks the host from the options, then CHIPKEY_ANAF_HOST, then
 * the default. It records any setup error instead of failing, and Hop returns that error on every
 * request. Do makes each hop on a fresh connection and follows redirects up to kMaxRedirects,
 * storing cookies from every answer and sending them on the next hop. Get requires status 200, and
 * ListaMesaje and Descarcare reject bodies that do not look like their expected content. Cookies
 * live in the client, so successive requests share them.
 */
#include "anaf/client.h"

#include <cstdlib>

#include <boost/asio/ssl/context.hpp>

#include "common/text.h"
#include "common/utf8.h"

namespace anaf {
namespace {

using common::ErrorKind;
using Clock = std::chrono::steady_clock;

std::string ServiceHost(const Options& opts) {
  if (!opts.host.empty()) return opts.host;
  const char* env = std::getenv("CHIPKEY_ANAF_HOST");
  // An empty environment variable counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return kDefaultHost;
}

// At most n characters of s, counting a byte that starts no valid UTF-8
// sequence as one character, the bytes kept as they are.
std::string_view Characters(std::string_view s, size_t n) {
  // For example, "aé" with n = 2 keeps three bytes. A lone 0xC3 at the end counts as one
  // character, because its shortened slice is not valid UTF-8.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 110xxxxx means two bytes, 1110xxxx three and
    // 11110xxx four. Continuation bytes and any other byte count as one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (len > 1 && !common::IsValidUTF8(s.substr(i, len))) len = 1;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace

std::unique_ptr<Client> Client::NewClient(std::shared_ptr<common::Signer> signer, common::Certificate cert,
                                          std::vector<common::Certificate> chain, Options opts) {
  std::unique_ptr<Client> c(new Client());
  std::string host = ServiceHost(opts);
  c->opts_ = std::move(opts);
  // base_ is set even when the host fails to parse, so Do can still form URLs, and the request
  // then fails in Hop with the recorded error.
  c->base_ = "https://" + host + kBasePath;
  auto endpoint = ParseEndpoint(host);
  if (!endpoint) {
    c->setupError_ = endpoint.error();
    // When the endpoint cannot be parsed, the raw host text is still kept as the header value.
    c->endpoint_.header = host;
    return c;
  }
  c->endpoint_ = *endpoint;
  auto tls = NewTLSContext(std::move(signer), cert, chain);
  if (!tls) {
    c->setupError_ = tls.error();
    return c;
  }
  c->tls_ = *tls;
  return c;
}

Client::~Client() = default;

common::Result<Answer> Client::Hop(const URL& url, const common::OneShot* stop) {
  // Every request on a client whose setup failed returns that setup error.
  if (!tls_) return common::Fail(common::Errorf("conectarea TLS la ANAF a eșuat: {}", common::W(setupError_)));
  Connection conn(*tls_, opts_.maxBody, stop);
  // Connect and the first handshake get a limit of their own, so a server
  // that accepts and stays silent cannot hold the caller (and the relay's
  // one ANAF lock) for ever.
  if (auto st = conn.Open(endpoint_, Clock::now() + opts_.hopTimeout); !st) {
    return common::Fail(common::Errorf("conectarea TLS la ANAF a eșuat: {}", common::W(st.error())));
  }
  // Writing the request and reading the answer share one deadline, which starts only after the
  // connection has opened.
  const auto deadline = Clock::now() + opts_.hopTimeout;
  // Whatever host a redirect named, the request goes to the service host.
  if (auto st = conn.WriteGet(url.RequestTarget(), endpoint_.header, cookieHeader(), deadline); !st) {
    return common::Fail(common::Errorf("scrierea cererii a eșuat: {}", common::W(st.error())));
  }
  if (auto st = conn.ReadHead(deadline); !st) {
    return common::Fail(common::Errorf("citirea răspunsului a eșuat (renegociere?): {}", common::W(st.error())));
  }
  auto answer = conn.ReadBody(deadline);
  if (!answer) return common::Fail(common::Errorf("citirea corpului a eșuat: {}", common::W(answer.error())));
  return answer;
}

common::Result<Response> Client::Do(std::string_view pathAndQuery, const common::OneShot* stop) {
  auto url = ParseURL(base_ + std::string(pathAndQuery));
  if (!url) return common::Fail(url.error());
  URL current = *url;
  for (int hop = 0;; hop++) {
    // hop counts the requests already made, so exactly kMaxRedirects redirects are followed and
    // the next one fails.
    if (hop > kMaxRedirects) {
      return common::Fail(common::Errorf(ErrorKind::BadUpstream,
                                         "prea multe redirecturi (>{}) — bucla de autentificare F5", kMaxRedirects));
    }
    // A stopped caller makes no further request: each would have the token
    // sign another handshake for an answer nobody waits for.
    if (stop != nullptr && stop->IsClosed()) return common::Fail(ErrStopped);
    auto answer = Hop(current, stop);
    if (!answer) return common::Fail(answer.error());
    // Cookies are stored from redirect answers as well, so a cookie set by a redirect is sent on
    // the following hop.
    storeCookies(answer->setCookies);
    // A 3xx without a Location header is returned as the response, the same as any non-3xx status.
    if (answer->status < 300 || answer->status > 399 || answer->location.empty()) {
      return Response{answer->status, std::move(answer->contentType), std::move(answer->body)};
    }
    auto next = ParseURL(answer->location);
    if (!next) {
      return common::Fail(common::Errorf(ErrorKind::BadUpstream, "redirect invalid {}: {}",
                                         common::Quote(answer->location), common::W(next.error())));
    }
    // A relative Location is resolved against the URL just requested.
    current = ResolveReference(current, *next);
  }
}

common::Result<Response> Client::Get(std::string_view pathAndQuery, const common::OneShot* stop) {
  auto r = Do(pathAndQuery, stop);
  if (!r) return r;
  if (r->status != 200) {
    // Only the first 300 bytes of the body go into the error message.
    return common::Fail(common::Errorf(ErrorKind::BadUpstream, "ANAF a răspuns {}: {}", r->status,
                                       std::string_view(r->body).substr(0, 300)));
  }
  return r;
}

common::Result<std::string> Client::ListaMesaje(int64_t days, const common::OneShot& stop) {
  auto r = Get(fmt::format("/listaMesaje?zile={}", days), &stop);
  if (!r) return common::Fail(r.error());
  // A 200 whose first non-whitespace byte is neither '{' nor '[' is treated as an unauthenticated
  // answer.
  if (!looksLikeJSON(r->body)) {
    return common::Fail(common::Errorf(ErrorKind::BadUpstream,
                                       "răspuns ne-JSON de la ANAF (autentificarea certificatului nu s-a făcut): {}",
                                       Characters(r->body, 120)));
  }
  return std::move(r->body);
}

common::Result<Document> Client::Descarcare(const std::string& id, const common::OneShot& stop) {
  auto r = Get("/descarcare?id=" + QueryEscape(id), &stop);
  if (!r) return common::Fail(r.error());
  // Any content type that contains text/html is refused as an authentication page, not a document.
  if (r->contentType.find("text/html") != std::string::npos) {
    return common::Fail(common::Errorf(
        ErrorKind::BadUpstream, "răspuns HTML în loc de document (autentificarea certificatului nu s-a făcut): {}",
        Characters(r->body, 120)));
  }
  return Document{std::move(r->body), std::move(r->contentType)};
}

std::string Client::cookieHeader() const {
  std::string h;
  // cookies_ is keyed by name, so the header lists each name once with the latest value stored for
  // it.
  for (const auto& [name, value] : cookies_) {
    if (!h.empty()) h += "; ";
    h += name + "=" + value;
  }
  return h;
}

void Client::storeCookies(const std::vector<std::string>& setCookies) {
  for (std::string_view v : setCookies) {
    // Attributes after the first ';' are dropped. A pair with no '=', or with '=' first, is
    // skipped.
    v = v.substr(0, v.find(';'));
    auto eq = v.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(common::TrimSpace(v.substr(0, eq)));
    std::string value(common::TrimSpace(v.substr(eq + 1)));
    // A gateway "deletes" a cookie by sending that value; the one it had set
    // stays in use.
    if (name.empty() || value.empty() || common::ToLowerAscii(value) == "deleted") continue;
    cookies_[name] = value;
  }
}

bool looksLikeJSON(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  // A body that is empty or only whitespace gives false, while "\n [1]" gives true.
  return i != std::string_view::npos && (body[i] == '{' || body[i] == '[');
}

}  // namespace anaf
