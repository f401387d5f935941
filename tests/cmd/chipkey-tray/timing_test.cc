/*
 * Checks the waits that Timing holds by default and how ParseTiming reads the comma-separated
 * "name=duration" text over a base Timing. Items it cannot use are reported into the problems
 * list, in input order, and leave the base value in place. Items it can use override only their
 * own field.
 */
#include "cmd/chipkey-tray/timing.h"

#include <gtest/gtest.h>

namespace tray {
namespace {

using namespace std::chrono_literals;

TEST(Timing, DefaultsAreTheProductsWaits) {
  const Timing t;
  EXPECT_EQ(t.noPIN, 4s);
  EXPECT_EQ(t.badPIN, 4s);
  EXPECT_EQ(t.pinLocked, 60s);
  EXPECT_EQ(t.tokenBusy, 10s);
  EXPECT_EQ(t.sessionOpen, 15s);
  EXPECT_EQ(t.noToken, 8s);
  EXPECT_EQ(t.error, 15s);
  EXPECT_EQ(t.localPoll, 4s);
  EXPECT_EQ(t.unlockDeadline, 30s);
  EXPECT_EQ(t.unlockPoll, 300ms);
  EXPECT_EQ(t.listenRetry, 15s);
  EXPECT_EQ(t.serveRestart, 5s);
  EXPECT_EQ(t.confirmTimeout, 90s);
}

TEST(Timing, ParsesTheEnvironmentFormat) {
  std::vector<std::string> problems;
  // Blanks around items are trimmed and the empty item between ",," is skipped without a problem.
  // Units combine, so "1m30s" gives 90 s, and fractions work, so "1.5s" gives 1500 ms.
  const Timing t = ParseTiming(
      " no-pin=200ms, pin-locked=1m30s,unlock-poll=20ms,,listen-retry=1.5s,confirm-timeout=2s ", Timing{},
      &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(t.noPIN, 200ms);
  EXPECT_EQ(t.pinLocked, 90s);
  EXPECT_EQ(t.unlockPoll, 20ms);
  EXPECT_EQ(t.listenRetry, 1500ms);
  EXPECT_EQ(t.confirmTimeout, 2s);
  EXPECT_EQ(t.noToken, 8s);  // untouched
}

TEST(Timing, BadItemsAreReportedAndLeaveTheDefault) {
  std::vector<std::string> problems;
  // Four kinds of bad item are shown: a value that is not a duration, an unknown name, an item
  // with no '=', and a negative duration. None of them stops the parse, so the "error=2s" after
  // them still applies.
  const Timing t = ParseTiming("no-pin=soon,nopin=1s,bad-pin,no-token=-1s,error=2s", Timing{}, &problems);
  EXPECT_EQ(t.noPIN, 4s);
  EXPECT_EQ(t.badPIN, 4s);
  EXPECT_EQ(t.noToken, 8s);
  EXPECT_EQ(t.error, 2s);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "CHIPKEY_TRAY_TIMING: \"soon\" is not a duration",
                          "CHIPKEY_TRAY_TIMING: unknown name \"nopin\"",
                          "CHIPKEY_TRAY_TIMING: \"bad-pin\" has no '='",
                          "CHIPKEY_TRAY_TIMING: \"-1s\" is not a duration",
                      }));
}

}  // namespace
}  // namespace tray
