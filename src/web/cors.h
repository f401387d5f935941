// The request checks: which web pages may use the agent (Origin) and which
// names a request may give it (Host).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Origin entries sorted by kind, all lower case: exact origins (with a
// scheme), bare host names (any scheme and port), and host suffixes (from
// "*.example.org", kept as ".example.org").
struct OriginSets {
  std::set<std::string> exact;
  std::set<std::string> hosts;
  std::vector<std::string> suffixes;
};

OriginSets CORS(const std::vector<std::string>& entries);

bool originAllowed(std::string_view origin, const OriginSets& sets);

// The host of an absolute URL ("scheme://[userinfo@]host[:port]..."),
// lower-cased and without brackets; false when it does not parse.
bool urlHost(std::string_view url, std::string& host);

// The Host header values the agent answers, lower case: "127.0.0.1",
// "localhost", "[::1]" and the literal host it listens on (unless that is a
// wildcard), each with the listening port; bare names too when the port is
// 80, since a Host without a port means 80.
std::set<std::string> ServedHosts(std::string_view listenHost, int port);

// Whether a Host header value names this agent. A page served under a DNS
// name that was rebound to this machine sends its own name, and is refused
// even though the browser thinks it same-origin with the API.
bool hostAllowed(std::string_view host, const std::set<std::string>& served);

}  // namespace web
