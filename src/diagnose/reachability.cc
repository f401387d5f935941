/*
 * Probe starts one thread per target, each running ProbeOne. ProbeOne makes its own client and
 * sends one bounded GET to the redacted address, with ws schemes mapped to http(s). It records the
 * status or error and the elapsed time in the slot matching the target's index.
 */
#include "diagnose/reachability.h"

#include <cstdlib>
#include <thread>

#include "net/client.h"
#include "relay/config.h"

namespace diagnose {

std::chrono::milliseconds ProbeTimeoutFromEnv() {
  const char* v = std::getenv("CHIPKEY_DIAGNOSE_TIMEOUT");
  if (v == nullptr || *v == '\0') return kProbeTimeout;
  auto d = relay::parseDuration(v);
  // Unset, empty, unparsable, zero or negative values fall back to kProbeTimeout. A positive value
  // under 1 ms truncates to 0 and is raised to 1 ms.
  if (!d || *d <= std::chrono::nanoseconds::zero()) return kProbeTimeout;
  return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*d));
}

std::string RedactURL(std::string_view url) {
  std::string u(url.substr(0, url.find_first_of("?#")));
  const size_t scheme = u.find("://");
  if (scheme == std::string::npos) return u;
  const size_t authority = scheme + 3;
  const size_t end = std::min(u.find('/', authority), u.size());
  const size_t at = u.rfind('@', end);
  if (at != std::string::npos && at >= authority) u.erase(authority, at + 1 - authority);
  return u;
}

namespace {

// The address asked: the WebSocket schemes start with an HTTP request too.
std::string HttpURL(const std::string& url) {
  std::string u = RedactURL(url);
  if (u.starts_with("wss://")) return "https://" + u.substr(6);
  if (u.starts_with("ws://")) return "http://" + u.substr(5);
  return u;
}

Reach ProbeOne(const Target& t, std::chrono::milliseconds limit) {
  Reach r;
  r.target = t;
  r.shownURL = RedactURL(t.url);
  auto client = net::Client::Create();
  if (!client) {
    r.error = client.error().text();
    return r;
  }
  net::Request req;
  req.url = HttpURL(t.url);
  net::Limits lim{.connect = limit, .total = limit, .maxBodyBytes = 4096, .overCap = net::OverCap::Truncate};
  const auto start = std::chrono::steady_clock::now();
  auto res = client->Fetch(req, lim);
  // Taken whether or not the fetch succeeded, so a failure still reports how long it waited.
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (res) {
    r.answered = true;
    r.status = res->status;
  } else {
    r.error = res.error().text();
  }
  return r;
}

}  // namespace

std::vector<Reach> Probe(const std::vector<Target>& targets, std::chrono::milliseconds limit) {
  std::vector<Reach> out(targets.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < targets.size(); ++i) {
    // Each thread writes only its own preallocated element of out, and the joins below finish
    // before out and the captured references go out of scope.
    threads.emplace_back([&, i] { out[i] = ProbeOne(targets[i], limit); });
  }
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace diagnose
