// libFuzzer target: arbitrary bytes as the service's answer to one request,
// taken the way the client takes it: the HTTP/1.1 head and body through the
// same parser and body limit, then the checks of one exchange (cookies
// stored, the redirect's Location resolved against the current address, the
// body tested for JSON, the content type for HTML). Every input must end in
// a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "anaf/client.h"
#include "anaf/url.h"

namespace http = boost::beast::http;

namespace {

// Small, so the limit itself is reached often.
constexpr size_t kBodyLimit = 4096;

anaf::Client& TheClient() {
  // No key and no certificate: every call would fail at its connection,
  // which this target never makes; the cookie table works all the same.
  static auto client = anaf::Client::NewClient(nullptr, {}, {}, {.host = "webserviceapl.anaf.ro"});
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = 0;
  while (used < in.size() && !parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    if (ec == http::error::need_more) break;
    if (ec || n == 0) break;
    used += n;
  }
  // The connection's end, as the client's read sees it; the parser takes
  // it only after some bytes.
  if (!ec && !parser.is_done() && parser.got_some()) parser.put_eof(ec);
  if (!parser.is_header_done()) return 0;

  auto& msg = parser.get();
  std::vector<std::string> cookies;
  auto range = msg.equal_range(http::field::set_cookie);
  for (auto it = range.first; it != range.second; ++it) cookies.emplace_back(it->value());
  anaf::Client& client = TheClient();
  client.storeCookies(cookies);
  const std::string header = client.cookieHeader();
  // A header line cannot be broken by what a server sets.
  if (header.find_first_of("\r\n") != std::string::npos) __builtin_trap();

  static const anaf::URL base = *anaf::ParseURL("https://webserviceapl.anaf.ro/SPVWS2/rest/listaMesaje?zile=60");
  if (auto loc = anaf::ParseURL(std::string(msg[http::field::location]))) {
    anaf::URL next = anaf::ResolveReference(base, *loc);
    (void)next.RequestTarget();
    (void)next.String();
  }
  (void)anaf::looksLikeJSON(msg.body());
  (void)(std::string_view(msg[http::field::content_type]).find("text/html") != std::string_view::npos);
  (void)anaf::QueryEscape(msg.body());
  return 0;
}
