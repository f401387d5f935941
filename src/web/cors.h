// The origin check: which web pages may use the agent.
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

}  // namespace web
