/*
 * Turns a comma-separated list of name=duration items into a Timing. Each name is looked up in a
 * fixed table that maps it to a member pointer of Timing. The parsed duration is written through
 * that pointer into a copy of the base. Items that cannot be used are described and skipped.
 * TimingFromEnv applies the environment variable's text to the defaults and logs each problem.
 */
#include "cmd/chipkey-tray/timing.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "relay/config.h"

namespace tray {

namespace {

using Field = milliseconds Timing::*;

// Built once, on the first call, and searched linearly by ParseTiming.
const std::vector<std::pair<std::string_view, Field>>& Fields() {
  static const std::vector<std::pair<std::string_view, Field>> kFields = {
      {"no-pin", &Timing::noPIN},
      {"bad-pin", &Timing::badPIN},
      {"pin-locked", &Timing::pinLocked},
      {"token-busy", &Timing::tokenBusy},
      {"session-open", &Timing::sessionOpen},
      {"no-token", &Timing::noToken},
      {"error", &Timing::error},
      {"local-poll", &Timing::localPoll},
      {"unlock-deadline", &Timing::unlockDeadline},
      {"unlock-poll", &Timing::unlockPoll},
      {"listen-retry", &Timing::listenRetry},
      {"serve-restart", &Timing::serveRestart},
      {"quit-wait", &Timing::quitWait},
      {"confirm-timeout", &Timing::confirmTimeout},
      {"confirm-arm", &Timing::confirmArm},
  };
  return kFields;
}

}  // namespace

Timing ParseTiming(std::string_view text, Timing base, std::vector<std::string>* problems) {
  auto problem = [&](std::string p) {
    if (problems) problems->push_back(std::move(p));
  };
  // Works item by item. For "a=1s,,b=2s" the empty middle item is skipped, and a trailing comma
  // leaves rest empty, which ends the loop.
  for (std::string_view rest = text; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view item = common::TrimSpace(rest.substr(0, comma));
    // Without this check, comma + 1 would wrap to 0 for npos, and the same text would be read
    // again forever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      problem(fmt::format("{}: {} has no '='", kTimingEnv, common::Quote(item)));
      continue;
    }
    const std::string_view name = common::TrimSpace(item.substr(0, eq));
    const std::string_view value = common::TrimSpace(item.substr(eq + 1));
    Field field = nullptr;
    // There is no break, so if a name were listed twice, its last entry would win.
    for (const auto& [n, f] : Fields()) {
      if (n == name) field = f;
    }
    if (field == nullptr) {
      problem(fmt::format("{}: unknown name {}", kTimingEnv, common::Quote(name)));
      continue;
    }
    auto d = relay::parseDuration(value);
    if (!d) {
      problem(fmt::format("{}: {} is not a duration", kTimingEnv, common::Quote(value)));
      continue;
    }
    // duration_cast truncates toward zero, so a value finer than a millisecond loses its
    // remainder: 500us becomes 0ms.
    base.*field = std::chrono::duration_cast<milliseconds>(*d);
  }
  return base;
}

Timing TimingFromEnv() {
  const char* env = std::getenv(kTimingEnv);
  // An unset variable gives the defaults with nothing logged. A set but empty variable goes
  // through ParseTiming and also yields the defaults.
  if (env == nullptr) return Timing{};
  std::vector<std::string> problems;
  Timing t = ParseTiming(env, Timing{}, &problems);
  // The valid items are still applied; only the unusable ones are reported.
  for (const auto& p : problems) common::log::Printf("[tray] {} (ignored)", p);
  return t;
}

}  // namespace tray
