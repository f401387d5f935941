/*
 * Builds the relay Config from environment variables, falling back to the host name, a fixed agent
 * name and the built-in broker URL, and parses Go-style duration strings for the idle limit.
 * DefaultConfig reads the environment once per call; parseDuration is pure and used by it.
 */
#include "relay/config.h"

#include <cctype>
#include <cstdlib>

#include "common/build_config.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/platform.h"

namespace relay {
namespace {
// An unset variable and one set to the empty string both come back empty, so either one falls
// through to the next default.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
}  // namespace

Config DefaultConfig() {
  Config c;
  c.AgentName = Env("RELAY_AGENT_NAME");
  if (c.AgentName.empty()) c.AgentName = platform::HostName();
  if (c.AgentName.empty()) c.AgentName = "Tindral agent";
  c.BrokerURL = Env("RELAY_BROKER_URL");
  if (c.BrokerURL.empty()) c.BrokerURL = common::build::kRelayBrokerURL;
  c.PinSPKISHA256 = Env("RELAY_PIN_SPKI");
  // Only a positive result is used: "0" or "0s" parse to zero and are logged and ignored like
  // malformed text, leaving the 70 s default.
  if (std::string idle = Env("CHIPKEY_RELAY_IDLE"); !idle.empty()) {
    auto d = parseDuration(idle);
    if (d && *d > std::chrono::nanoseconds::zero()) {
      // Rounding up keeps a small positive duration from becoming zero: "500us" becomes 1 ms.
      c.limits.idle = std::chrono::ceil<milliseconds>(*d);
    } else {
      common::log::Printf("[relay] CHIPKEY_RELAY_IDLE={} ignored: not a positive duration", common::Quote(idle));
    }
  }
  return c;
}

// Each pass takes one number followed by one unit, and the parts are added: "1m30s" gives 60e9 +
// 30e9 = 9e10 ns, and "1.5h" gives 5.4e12 ns.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  // A bare number needs a unit, except "0": "5" fails at the unit lookup.
  if (s == "0") return std::chrono::nanoseconds::zero();
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    double ns;
  };
  static constexpr Unit kUnits[] = {{"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6},
                                    {"s", 1e9}, {"m", 60e9},  {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    std::string number(s.substr(0, i));
    // This refuses a unit with no number ("s"), a lone "." and a number with two dots ("1.2.3s").
    // A leading "-" is not a digit, so negative input fails here.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return std::nullopt;
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      // Longest match first matters only for "ms" against "m".
      if (s.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) unit = &u;
    }
    if (unit == nullptr) return std::nullopt;
    s.remove_prefix(unit->name.size());
    total += std::strtod(number.c_str(), nullptr) * unit->ns;
  }
  // This bound stays below the int64 maximum of about 9.22e18, so the cast below cannot overflow.
  if (total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<long long>(total));
}

}  // namespace relay
