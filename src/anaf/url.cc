/*
 * Splits URL text into scheme, authority, path and query, drops any fragment and rejects control
 * characters and malformed "%" escapes. ResolveReference joins a reference such as a Location
 * value to a base URL, removing dot segments along the way. RequestTarget and String turn a URL
 * back into text: the first escapes bytes a request line cannot carry, the second reassembles the
 * parts as they are. QueryEscape is a separate helper for building query values.
 */
#include "anaf/url.h"

#include <cctype>

#include "common/text.h"

namespace anaf {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Each "%" in part must be followed by two hex digits: "a%4" fails and "a%41" passes. text is used
// only in the error message.
common::Status CheckEscapes(std::string_view text, std::string_view part) {
  for (size_t i = 0; i < part.size(); i++) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
      return common::Fail(fmt::format("parse {}: invalid URL escape {}", common::Quote(text),
                                      common::Quote(part.substr(i, 3))));
    }
  }
  return common::Ok();
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    // Input prefixes are checked in order, as in the RFC's loop; a "/.." step also drops the last
    // segment already output.
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment, with its leading slash if it has one, up to the next slash.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string Merge(const URL& base, const std::string& refPath) {
  // With base path "/a/b" and reference "c", the result is "/a/c". A base with an authority but no
  // path gives "/c".
  if (base.hasAuthority && base.path.empty()) return "/" + refPath;
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return refPath;
  return base.path.substr(0, slash + 1) + refPath;
}

}  // namespace

// Bytes that may not stand as they are on a request line become %XX (a
// Location may hold blanks or UTF-8); escapes already there are kept.
static std::string EscapeForRequestLine(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // "%" is not in this list, so escapes that are already present pass through unchanged.
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string URL::RequestTarget() const {
  // An empty path still yields the target "/".
  std::string t = path.empty() ? "/" : EscapeForRequestLine(path);
  if (hasQuery) t += "?" + EscapeForRequestLine(query);
  return t;
}

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) s += "//" + authority;
  s += path;
  if (hasQuery) s += "?" + query;
  return s;
}

common::Result<URL> ParseURL(std::string_view text) {
  // Tab, CR and LF are below 0x20, so they are rejected along with the other control bytes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return common::Fail(fmt::format("parse {}: net/url: invalid control character in URL", common::Quote(text)));
    }
  }
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  URL u;
  // A scheme is letters, digits, "+", "-", "." before the first ":", and
  // only counts when no "/", "?" comes first.
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view cand = rest.substr(0, colon);
    bool isScheme = !cand.empty() && cand.find_first_of("/?") == std::string_view::npos;
    for (char c : cand) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') isScheme = false;
    }
    if (isScheme) {
      if (!std::isalpha(static_cast<unsigned char>(cand[0]))) {
        return common::Fail(fmt::format("parse {}: first path segment in URL cannot contain colon",
                                        common::Quote(text)));
      }
      u.scheme = common::ToLowerAscii(cand);
      rest.remove_prefix(colon + 1);
    }
  }
  // The query is split off before the authority, so a "?" also ends the authority.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    u.authority = std::string(rest.substr(0, end));
    u.hasAuthority = true;
    rest.remove_prefix(end);
    // A space is the only byte rejected in the authority.
    if (u.authority.find(' ') != std::string::npos) {
      return common::Fail(fmt::format("parse {}: invalid character \" \" in host name", common::Quote(text)));
    }
  }
  u.path = std::string(rest);
  // Escapes are checked only in the path and the query.
  if (auto st = CheckEscapes(text, u.path); !st) return common::Fail(st.error());
  if (auto st = CheckEscapes(text, u.query); !st) return common::Fail(st.error());
  return u;
}

// If the base is "/x/y?q" and the reference is "?z", the result is "/x/y?z". An empty reference
// keeps both the base's path and its query.
URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.hasAuthority) {
    t.authority = ref.authority;
    t.hasAuthority = true;
    t.path = RemoveDotSegments(ref.path);
    t.query = ref.query;
    t.hasQuery = ref.hasQuery;
    return t;
  }
  t.authority = base.authority;
  t.hasAuthority = base.hasAuthority;
  if (ref.path.empty()) {
    t.path = base.path;
    t.query = ref.hasQuery ? ref.query : base.query;
    t.hasQuery = ref.hasQuery || base.hasQuery;
    return t;
  }
  t.path = RemoveDotSegments(ref.path[0] == '/' ? ref.path : Merge(base, ref.path));
  t.query = ref.query;
  t.hasQuery = ref.hasQuery;
  return t;
}

// Letters, digits and "-_.~" stay as they are, a space becomes "+", and every other byte becomes
// uppercase %XX. For example, "a b/c" becomes "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace anaf
