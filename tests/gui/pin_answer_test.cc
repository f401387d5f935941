// The PIN dialog's answer keeps the PIN in a buffer of its own: handing the
// answer on leaves nothing of the PIN behind.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

#include "gui/dialogs.h"
#include "residue/residue.h"

namespace gui {
namespace {

constexpr std::string_view kPIN = "735914";

TEST(PINAnswer, MovedFromHoldsNoByteOfThePIN) {
  std::deque<PINAnswer> queue;  // as the tray's tests and callers pass answers on
  const std::string left = residue::MovedFromBytes<PINAnswer>(
      [] { return PINAnswer{common::SecretString(kPIN), true}; },
      [&](PINAnswer&& a) { queue.push_back(std::move(a)); });
  EXPECT_FALSE(residue::HasPieceOf(left, kPIN));
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.front().PIN.view(), kPIN);

  PINAnswer taken;
  const std::string assigned = residue::MovedFromBytes<PINAnswer>(
      [] { return PINAnswer{common::SecretString(kPIN), true}; }, [&](PINAnswer&& a) { taken = std::move(a); });
  EXPECT_FALSE(residue::HasPieceOf(assigned, kPIN));
  EXPECT_EQ(taken.PIN.view(), kPIN);
}

}  // namespace
}  // namespace gui
