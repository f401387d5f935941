#include "cmd/chipkey/address.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/sync.h"

namespace console {

std::string resolveAddr(const std::string& flag, const std::string& env) {
  std::string addr = flag.empty() ? env : flag;
  if (addr.empty()) return kDefaultAddr;
  if (addr.find(':') == std::string::npos) return "127.0.0.1:" + addr;
  return addr;
}

std::optional<HostPort> SplitHostPort(const std::string& addr) {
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

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // A health answer is tiny; anything huge is not an agent.
  if (body->size() > 64 * 1024) return 0;
  body->append(data, size * n);
  return size * n;
}

}  // namespace

ProbeResult agentServingAt(const std::string& addr, std::chrono::milliseconds limit) {
  auto url = HealthURL(addr);
  if (!url) return {};
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {};
  common::ScopeGuard cleanup([curl] { curl_easy_cleanup(curl); });

  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The address is local: a proxy from the environment must not answer.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_OK) return {};

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return {};
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  auto it = json.find("version");
  if (it == json.end() || !it->is_string()) return {};
  auto version = it->get<std::string>();
  if (version.empty()) return {};
  return {version, true};
}

}  // namespace console
