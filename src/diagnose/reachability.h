// Whether the services the agent talks to answer from this computer, and
// how fast: one bounded HTTP request to each, all at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace diagnose {

struct Target {
  std::string name;  // "relay broker"
  std::string url;   // as configured; ws:// and wss:// are asked over http(s)
};

struct Reach {
  Target target;
  std::string shownURL;  // without credentials or query
  bool answered = false;
  long status = 0;
  std::chrono::milliseconds took{0};
  std::string error;
};

// The default limit of each request; CHIPKEY_DIAGNOSE_TIMEOUT ("3s",
// "500ms") changes it.
inline constexpr std::chrono::milliseconds kProbeTimeout{4000};
std::chrono::milliseconds ProbeTimeoutFromEnv();

// One GET per target, in parallel, each bounded by limit; the results in
// the order of targets. Any HTTP answer counts as reached.
std::vector<Reach> Probe(const std::vector<Target>& targets, std::chrono::milliseconds limit);

// The address without user name, password, query or fragment, fit to be
// shown and logged.
std::string RedactURL(std::string_view url);

}  // namespace diagnose
