// Where the console program listens and how it asks whether an agent already
// answers there.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace console {

inline constexpr const char* kDefaultAddr = "127.0.0.1:5184";

// The listen address: the flag, else $CHIPKEY_ADDR, else 127.0.0.1:5184.
// A bare port ("9000") means 127.0.0.1:9000: this API takes PINs and signing
// requests from whoever reaches it, so every interface is only ever used when
// the user writes a host for it (":9000", "0.0.0.0:9000"). Anything with a
// colon is used unchanged.
std::string resolveAddr(const std::string& flag, const std::string& env);

struct HostPort {
  std::string host;
  std::string port;
};
// "host:port", ":port" or "[v6]:port" split apart; nullopt when the port is
// missing or the brackets or colons are malformed.
std::optional<HostPort> SplitHostPort(const std::string& addr);

// The health URL probed for an address: wildcard and empty hosts become
// 127.0.0.1, IPv6 literals are bracketed. nullopt when the address does not
// split.
std::optional<std::string> HealthURL(const std::string& addr);

struct ProbeResult {
  std::string version;
  bool serving = false;
};

// Asks GET /api/health at the address, within `limit` overall. Serving only
// for a 200 answer whose JSON object has a non-empty string "version".
ProbeResult agentServingAt(const std::string& addr,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(700));

}  // namespace console
