/*
 * Resolves the listen address, splits it into host and port, and builds the local health URL for
 * it. agentServingAt chains HealthURL, which relies on SplitHostPort, to an HTTP GET and a JSON
 * check of the reply. Together these tell whether an agent already serves at the address.
 */
#include "cmd/chipkey/address.h"

#include <nlohmann/json.hpp>

#include "net/client.h"

namespace console {

std::string resolveAddr(const std::string& flag, const std::string& env) {
  std::string addr = flag.empty() ? env : flag;
  if (addr.empty()) return kDefaultAddr;
  if (addr.find(':') == std::string::npos) return "127.0.0.1:" + addr;
  return addr;
}

std::optional<HostPort> SplitHostPort(const std::string& addr) {
  // The last colon separates the port, so "[::1]:80" splits before 80. "::1:80" leaves "::1" as an
  // unbracketed host, which is rejected below for its colons.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  HostPort hp;
  hp.port = addr.substr(colon + 1);
  std::string host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    hp.host = host.substr(1, host.size() - 2);
    if (hp.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  } else {
    if (host.find_first_of("[]:") != std::string::npos) return std::nullopt;
    hp.host = host;
  }
  // Rejects a ']' after the last colon, as in "[::1]:8]0", where the port would be "8]0".
  if (addr.find(']', colon) != std::string::npos) return std::nullopt;
  return hp;
}

std::optional<std::string> HealthURL(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::nullopt;
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hp->port + "/api/health";
}

namespace {

// A health answer is tiny; anything huge is not an agent.
constexpr size_t kHealthMaxBytes = 64 * 1024;

}  // namespace

ProbeResult agentServingAt(const std::string& addr, std::chrono::milliseconds limit) {
  auto url = HealthURL(addr);
  // Every failure, from an address that does not split to a malformed body, yields the default
  // result: serving false and an empty version.
  if (!url) return {};
  auto client = net::Client::Create();
  if (!client) return {};
  // The address is local: a proxy from the environment must not answer.
  auto answer = client->Fetch({.url = *url, .noProxy = true},
                              {.connect = limit, .total = limit, .maxBodyBytes = kHealthMaxBytes});
  if (!answer || answer->status != 200) return {};
  const std::string& body = answer->body;
  // Parses without exceptions: a bad body gives a discarded value instead of throwing.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  auto it = json.find("version");
  if (it == json.end() || !it->is_string()) return {};
  auto version = it->get<std::string>();
  if (version.empty()) return {};
  return {version, true};
}

}  // namespace console
