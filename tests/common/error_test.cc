#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

const Error kSentinelA = Error::New("sentinel a");
const Error kSentinelB = Error::New("sentinel b");

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
  bool CountsAs(const Error& s) const override { return code == 7 && s.SameAs(kSentinelB); }
};

TEST(ErrorTest, WrapKeepsSentinelQuoteHidesIt) {
  Error wrapped = Errorf("context: {}", W(kSentinelA));
  Error quoted = Errorf("context: {}", kSentinelA);
  EXPECT_EQ(wrapped.text(), "context: sentinel a");
  EXPECT_EQ(quoted.text(), "context: sentinel a");
  EXPECT_TRUE(Is(wrapped, kSentinelA));
  EXPECT_FALSE(Is(quoted, kSentinelA));
  // A sentinel matches by identity, never by text.
  EXPECT_FALSE(Is(Error::New("sentinel a"), kSentinelA));
}

TEST(ErrorTest, TwoWrappedCausesAreBothFound) {
  Error e = Errorf("{}: {}", W(kSentinelA), W(kSentinelB));
  EXPECT_EQ(e.text(), "sentinel a: sentinel b");
  EXPECT_TRUE(Is(e, kSentinelA));
  EXPECT_TRUE(Is(e, kSentinelB));
  Error outer = Errorf("outer: {}", W(e));
  EXPECT_TRUE(Is(outer, kSentinelB));
}

TEST(ErrorTest, TypedDetailFoundByAsAndCountsAsSentinel) {
  Error inner = Error::Make("code 7", {}, std::make_shared<CodeDetail>(7));
  Error outer = Errorf("doing it: {}", W(inner));
  const CodeDetail* d = As<CodeDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 7);
  EXPECT_TRUE(Is(outer, kSentinelB));
  EXPECT_FALSE(Is(outer, kSentinelA));
  Error other = Error::Make("code 8", {}, std::make_shared<CodeDetail>(8));
  EXPECT_FALSE(Is(other, kSentinelB));
  EXPECT_EQ(As<CodeDetail>(Errorf("{}", other)), nullptr);
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("bad {}", 1));
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  EXPECT_EQ(f(false).error().text(), "bad 1");
}

}  // namespace
}  // namespace common
