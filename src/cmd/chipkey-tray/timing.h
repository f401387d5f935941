// Every wait of the tray agent in one place: how long the supervisor's loop
// waits after each outcome, how a web unlock polls, how the listener retries.
// The defaults are the product's; tests make them small.
//
// A test that starts the tray program sets them through one environment
// variable, CHIPKEY_TRAY_TIMING: a comma-separated list of name=duration
// pairs, durations written as "200ms", "1s", "1m30s" (units ns, us, ms, s,
// m, h). For example
//
//   CHIPKEY_TRAY_TIMING="no-pin=200ms,no-token=200ms,unlock-poll=20ms"
//
// Names (default in brackets):
//   no-pin          [4s]   no stored PIN: wait before looking again
//   bad-pin         [4s]   after the token rejected the stored PIN
//   pin-locked      [60s]  PIN locked or on its final try
//   token-busy      [10s]  another program holds the token
//   session-open    [15s]  the token's module cannot open a session
//   no-token        [8s]   a PIN is stored but no token is present
//   error           [15s]  any other failure
//   local-poll      [4s]   session open: how often pairing and the stored PIN are checked
//   unlock-deadline [30s]  how long a web unlock waits for the session
//   unlock-poll     [300ms] how often a web unlock looks
//   listen-retry    [15s]  the API address could not be bound
//   serve-restart   [5s]   serving the API ended: wait before listening again
//   quit-wait       [5s]   how long Quit waits for the loop to close the session
//   confirm-timeout [90s]  a confirmation dialog's own time limit
//   confirm-arm     [600ms] the confirmation dialog ignores presses this long after it shows
// Unknown names and malformed durations are reported in the log and ignored.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

using std::chrono::milliseconds;

struct Timing {
  milliseconds noPIN{4'000};
  milliseconds badPIN{4'000};
  milliseconds pinLocked{60'000};
  milliseconds tokenBusy{10'000};
  milliseconds sessionOpen{15'000};
  milliseconds noToken{8'000};
  milliseconds error{15'000};
  milliseconds localPoll{4'000};
  milliseconds unlockDeadline{30'000};
  milliseconds unlockPoll{300};
  milliseconds listenRetry{15'000};
  milliseconds serveRestart{5'000};
  // Not a product duration: the bound on how long quitting waits for the
  // token session to be closed before the program ends anyway.
  milliseconds quitWait{5'000};
  milliseconds confirmTimeout{90'000};
  milliseconds confirmArm{600};
};

// The environment variable read by TimingFromEnv.
inline constexpr const char* kTimingEnv = "CHIPKEY_TRAY_TIMING";

// base with the settings of text (the format above) applied; every item
// that cannot be used is described in problems.
Timing ParseTiming(std::string_view text, Timing base, std::vector<std::string>* problems);

// The defaults with $CHIPKEY_TRAY_TIMING applied; problems go to the log.
Timing TimingFromEnv();

}  // namespace tray
