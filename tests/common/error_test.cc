/*
 * Exercises the error type's cause chain. Wrapping a cause with W() keeps it reachable for Is and
 * As, while formatting an Error without W copies only its text. Sentinels match by identity, and a
 * detail can also claim to count as a sentinel. Kinds are set at creation, inherited from wrapped
 * causes depth first, and can be overridden by WithKind. Result carries either a value or an
 * Error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// Made once at namespace scope. Is compares by identity, so a new Error with the same text never
// matches one of these.
const Error kSentinelA = Error::New("sentinel a");
const Error kSentinelB = Error::New("sentinel b");

// A detail attached through Error::Make. CountsAs lets it stand for a sentinel: code 7 counts as
// kSentinelB, and every other code counts as none.
struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
  bool CountsAs(const Error& s) const override { return code == 7 && s.SameAs(kSentinelB); }
};

TEST(ErrorTest, WrapKeepsSentinelQuoteHidesIt) {
  Error wrapped = Errorf("context: {}", W(kSentinelA));
  // Same text as the wrapped form, but the sentinel is not reachable through it.
  Error quoted = Errorf("context: {}", kSentinelA);
  EXPECT_EQ(wrapped.text(), "context: sentinel a");
  EXPECT_EQ(quoted.text(), "context: sentinel a");
  EXPECT_TRUE(Is(wrapped, kSentinelA));
  EXPECT_FALSE(Is(quoted, kSentinelA));
  // A sentinel matches by identity, never by text.
  EXPECT_FALSE(Is(Error::New("sentinel a"), kSentinelA));
}

TEST(ErrorTest, TwoWrappedCausesAreBothFound) {
  // A message can wrap several causes, and each stays findable, even from one more wrapper out.
  Error e = Errorf("{}: {}", W(kSentinelA), W(kSentinelB));
  EXPECT_EQ(e.text(), "sentinel a: sentinel b");
  EXPECT_TRUE(Is(e, kSentinelA));
  EXPECT_TRUE(Is(e, kSentinelB));
  Error outer = Errorf("outer: {}", W(e));
  EXPECT_TRUE(Is(outer, kSentinelB));
}

TEST(ErrorTest, TypedDetailFoundByAsAndCountsAsSentinel) {
  // The second argument of Make is a list of sentinels, empty here. The detail is still found
  // through the wrapper, and its CountsAs makes the chain match kSentinelB.
  Error inner = Error::Make("code 7", {}, std::make_shared<CodeDetail>(7));
  Error outer = Errorf("doing it: {}", W(inner));
  const CodeDetail* d = As<CodeDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 7);
  EXPECT_TRUE(Is(outer, kSentinelB));
  EXPECT_FALSE(Is(outer, kSentinelA));
  Error other = Error::Make("code 8", {}, std::make_shared<CodeDetail>(8));
  EXPECT_FALSE(Is(other, kSentinelB));
  // Formatted without W, the detail is lost along with the cause.
  EXPECT_EQ(As<CodeDetail>(Errorf("{}", other)), nullptr);
}

TEST(ErrorTest, KindIsSetWhereMadeAndInheritedByWrappers) {
  const Error locked = Error::New(ErrorKind::FailedPrecondition, "locked");
  struct Case {
    const char* what;
    Error err;
    ErrorKind want;
  };
  // In "first kinded cause", the first cause has no kind, and the second yields FailedPrecondition
  // from two levels down, before the third cause's Conflict is reached.
  const Case cases[] = {
      {"made without a kind", Error::New("plain"), ErrorKind::Internal},
      {"made with a kind", Errorf(ErrorKind::InvalidArgument, "page {}", 9), ErrorKind::InvalidArgument},
      {"Fail with a kind", Fail(ErrorKind::NotFound, "none").error(), ErrorKind::NotFound},
      {"wrapper inherits", Errorf("signing: {}", W(locked)), ErrorKind::FailedPrecondition},
      {"two levels up", Errorf("a: {}", W(Errorf("b: {}", W(locked)))), ErrorKind::FailedPrecondition},
      {"quoting does not inherit", Errorf("signing: {}", locked), ErrorKind::Internal},
      {"wrapper's own kind wins", Errorf(ErrorKind::Unavailable, "x: {}", W(locked)), ErrorKind::Unavailable},
      // Causes are searched in order, depth first: the first kind set counts.
      {"first kinded cause", Errorf("{} {} {}", W(Error::New("no kind")), W(Errorf("c: {}", W(locked))),
                                    W(Error::New(ErrorKind::Conflict, "busy"))),
       ErrorKind::FailedPrecondition},
      {"WithKind overrides", WithKind(ErrorKind::InvalidArgument, Errorf("p: {}", W(locked))),
       ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    // Compares kind names rather than raw kinds, so a failure prints readable names.
    EXPECT_EQ(KindName(KindOf(c.err)), KindName(c.want)) << c.what;
    EXPECT_TRUE(IsKind(c.err, c.want)) << c.what;
  }
}

TEST(ErrorTest, WithKindKeepsTextSentinelAndDetail) {
  Error inner = Error::Make("code 7", {kSentinelA}, std::make_shared<CodeDetail>(7));
  Error e = WithKind(ErrorKind::BadUpstream, inner);
  EXPECT_EQ(e.text(), "code 7");
  EXPECT_TRUE(Is(e, kSentinelA));
  EXPECT_TRUE(Is(e, kSentinelB));
  ASSERT_NE(As<CodeDetail>(e), nullptr);
  // WithKind gives a new error with its own kind and the same text, sentinels and detail. The
  // inner error keeps no kind of its own and is not the same error as the result.
  EXPECT_EQ(e.ownKind(), ErrorKind::BadUpstream);
  EXPECT_EQ(inner.ownKind(), std::nullopt);
  EXPECT_FALSE(e.SameAs(inner));
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  auto f = [](bool ok) -> Result<int> {
    // Fail turns an Error into something the Result return type accepts, and a plain int converts
    // to the value case.
    if (!ok) return Fail(Errorf("bad {}", 1));
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  EXPECT_EQ(f(false).error().text(), "bad 1");
}

}  // namespace
}  // namespace common
