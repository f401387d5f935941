/*
 * Turns the configured origin list into lookup sets and checks a request's Origin and Host headers
 * against them. CORS sorts the entries once. originAllowed lower-cases the origin and strips its
 * slashes the same way, tries an exact match, then takes the host with urlHost and tests bare
 * hosts and suffixes. ServedHosts builds the Host values this agent answers to, and hostAllowed
 * looks a header up in that set.
 */
#include "web/cors.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace web {
namespace {

std::string_view StripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

OriginSets CORS(const std::vector<std::string>& entries) {
  OriginSets sets;
  for (const auto& raw : entries) {
    std::string e = common::ToLowerAscii(StripTrailingSlashes(raw));
    if (e.find("://") != std::string::npos) {
      sets.exact.insert(e);
    } else if (e.starts_with("*.")) {
      sets.suffixes.push_back(e.substr(1));
    } else {
      sets.hosts.insert(e);
    }
  }
  return sets;
}

bool urlHost(std::string_view url, std::string& host) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || !ValidScheme(url.substr(0, sep))) return false;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view h, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    h = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // An unbracketed IPv6 host splits at its first colon and leaves a non-digit port, so it is
    // refused.
    auto colon = rest.find(':');
    h = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (std::any_of(h.begin(), h.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) return false;
  host = common::ToLowerAscii(h);
  return true;
}

bool originAllowed(std::string_view origin, const OriginSets& sets) {
  std::string o = common::ToLowerAscii(StripTrailingSlashes(origin));
  if (sets.exact.contains(o)) return true;
  std::string host;
  if (!urlHost(o, host)) return false;
  // An origin such as "null" fails urlHost, and an empty host never passes, even if an empty entry
  // was configured.
  if (host.empty()) return false;
  if (sets.hosts.contains(host)) return true;
  for (const auto& suffix : sets.suffixes) {
    if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  }
  return false;
}

std::set<std::string> ServedHosts(std::string_view listenHost, int port) {
  std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
  std::string literal = common::ToLowerAscii(listenHost);
  // Wildcard listen addresses add nothing. A bare IPv6 literal is bracketed as a Host header
  // writes it, so "::1" on port 8080 gives "[::1]:8080".
  if (!literal.empty() && literal != "0.0.0.0" && literal != "::" && literal != "[::]") {
    if (literal.find(':') != std::string::npos && !literal.starts_with('[')) literal = "[" + literal + "]";
    names.push_back(literal);
  }
  std::set<std::string> served;
  for (const auto& name : names) {
    served.insert(name + ":" + std::to_string(port));
    if (port == 80) served.insert(name);
  }
  return served;
}

bool hostAllowed(std::string_view host, const std::set<std::string>& served) {
  return served.contains(common::ToLowerAscii(host));
}

}  // namespace web
