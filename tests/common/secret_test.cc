/*
 * Tests SecretString, a string type for secrets, by scanning the raw bytes that objects keep after
 * moves, resizes and adoption. A baseline scan first shows std::string leaves bytes behind, and
 * SecretString must then leave none. The remaining tests cover the moved-from state, self-move,
 * reserve, growth by appending itself, Clone, and ConstantTimeEqual.
 */
#include "common/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "residue/residue.h"

namespace common {
namespace {

// Six digits, short enough for the moved-from baseline below to find in std::string's leftovers.
constexpr std::string_view kPIN = "735914";

// The scan finds what a moved-from std::string keeps of a short value, so a
// clean result below means something.
TEST(SecretStringTest, ScanSeesTheBytesAStdStringLeavesBehind) {
  std::string taken;
  // Builds a value, hands it to the taking function as an rvalue, and returns the bytes still held
  // where the moved-from object lived.
  const std::string left = residue::MovedFromBytes<std::string>(
      [] { return std::string(kPIN); }, [&](std::string&& s) { taken = std::move(s); });
  EXPECT_EQ(taken, kPIN);
  EXPECT_TRUE(residue::HasPieceOf(left, kPIN));
}

TEST(SecretStringTest, MovedFromHoldsNoByteOfTheSecret) {
  struct Case {
    const char* name;
    std::function<void(SecretString&&)> take;
  };
  SecretString target("00");  // assigned over: its own bytes are wiped first
  const std::vector<Case> cases = {
      {"move construction", [](SecretString&& s) { SecretString t(std::move(s)); }},
      {"move assignment", [&](SecretString&& s) { target = std::move(s); }},
      {"into a vector", [](SecretString&& s) {
         std::vector<SecretString> v;
         v.push_back(std::move(s));
         v.emplace_back("1");  // grows the vector: the element moves again
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string left =
        residue::MovedFromBytes<SecretString>([] { return SecretString(kPIN); }, c.take);
    // HasAnyByteOf is stricter than the baseline's HasPieceOf: not even one byte of the value may
    // remain.
    EXPECT_FALSE(residue::HasAnyByteOf(left, kPIN));
  }
  // After the loop, the move-assigned target holds the full value.
  EXPECT_EQ(target.view(), kPIN);
}

TEST(SecretStringTest, MovedFromIsEmptyAndUsable) {
  SecretString a(kPIN);
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the state after a move is the point
  // A move leaves no buffer at all, yet append still works afterwards.
  EXPECT_EQ(a.data(), nullptr);
  a.append("12");
  EXPECT_EQ(a.view(), "12");
  EXPECT_EQ(b.view(), kPIN);
}

TEST(SecretStringTest, SelfMoveAssignmentKeepsTheValue) {
  SecretString a(kPIN);
  SecretString& same = a;
  // Moving an object into itself through a reference must keep its value.
  a = std::move(same);
  EXPECT_EQ(a.view(), kPIN);
}

TEST(SecretStringTest, ReservedRoomIsNotMovedOnAppend) {
  SecretString s;
  s.reserve(64);
  // After reserve(64), six push_backs fit in the reserved room, so the buffer address stays the
  // same.
  const char* buffer = s.data();
  for (char c : kPIN) s.push_back(c);
  EXPECT_EQ(s.data(), buffer);
  EXPECT_EQ(s.view(), kPIN);
}

TEST(SecretStringTest, ResizeZeroFillsAndWipesWhatItDrops) {
  SecretString s;
  s.resize(4);
  EXPECT_EQ(s.view(), std::string_view("\0\0\0\0", 4));
  std::copy(kPIN.begin(), kPIN.begin() + 4, s.data());
  s.resize(2);
  EXPECT_EQ(s.view(), kPIN.substr(0, 2));
  // The two dropped bytes are overwritten in the buffer they stay in.
  EXPECT_FALSE(residue::HasAnyByteOf(std::string_view(s.data() + 2, 2), kPIN.substr(2, 2)));
  s.resize(3);
  // Growing again after the shrink fills index 2 with zero, not with the '5' it held before.
  EXPECT_EQ(s.view(), std::string_view("73\0", 3));
}

TEST(SecretStringTest, GrowsAndAppendsAPartOfItself) {
  SecretString s("ab");
  // Six doublings take the size from 2 to 128. Each append reads from the buffer being outgrown.
  for (int i = 0; i < 6; ++i) s.append(s.view());  // every append outgrows the buffer
  EXPECT_EQ(s.size(), 128u);
  EXPECT_EQ(s.view().substr(0, 6), "ababab");
}

TEST(SecretStringTest, AdoptWipesTheSource) {
  std::string text(kPIN);
  SecretString s = SecretString::Adopt(text);
  EXPECT_EQ(s.view(), kPIN);
  EXPECT_TRUE(text.empty());
  // The source's own storage was overwritten before it was emptied.
  EXPECT_FALSE(residue::HasPieceOf(std::string_view(text.data(), text.capacity()), kPIN));
}

TEST(SecretStringTest, CloneIsIndependent) {
  SecretString a(kPIN);
  SecretString b = a.Clone();
  // Clearing the original leaves the clone intact, so the two have separate buffers.
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), kPIN);
  EXPECT_NE(b.data(), nullptr);
}

TEST(SecretStringTest, ConstantTimeEqual) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Strings of different lengths are unequal in either order, and two empty strings are equal.
  for (const Case& c : std::vector<Case>{{"1234", "1234", true},
                                         {"1234", "1235", false},
                                         {"1234", "12345", false},
                                         {"12345", "1234", false},
                                         {"", "", true},
                                         {"", "0", false}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEqual(SecretString(c.a), SecretString(c.b)), c.equal);
  }
}

}  // namespace
}  // namespace common
