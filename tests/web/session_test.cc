#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "web/session.h"

namespace web {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::chrono::system_clock::time_point>> now =
      std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(std::chrono::system_clock::time_point() +
                                                                           1000h);
  Clock fn() const {
    return [n = now] { return n->load(); };
  }
  void Advance(std::chrono::nanoseconds d) {
    now->store(now->load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  }
};

TEST(SessionStore, IdleExpiryCountsFromTheLastUpdate) {
  ManualClock clock;
  SessionStore store(1h, clock.fn());
  auto id = store.Create();
  ASSERT_TRUE(id);
  auto s = store.Get(*id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Authenticated);
  EXPECT_EQ(s->Remaining, -1);

  clock.Advance(59min);
  ASSERT_TRUE(store.Get(*id)) << "Get must not be refused before the hour";
  ASSERT_TRUE(store.Update(*id, [](Session& s) { s.Remaining = 2; }));
  clock.Advance(59min);
  EXPECT_TRUE(store.Get(*id)) << "Update refreshes the idle time";
  clock.Advance(2min);
  EXPECT_FALSE(store.Get(*id)) << "61 minutes idle is refused even before the cleaner runs";
  EXPECT_EQ(store.Size(), 1u) << "Get does not remove";

  store.RemoveExpired();
  EXPECT_EQ(store.Size(), 0u);
}

TEST(SessionStore, GetDoesNotRefreshAndUnknownUpdatesSucceed) {
  ManualClock clock;
  SessionStore store(1h, clock.fn());
  auto id = store.Create();
  ASSERT_TRUE(id);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(25min);
    (void)store.Get(*id);
  }
  EXPECT_FALSE(store.Get(*id));
  EXPECT_TRUE(store.Update("no-such-session", [](Session&) { FAIL() << "applied to nothing"; }));
  store.Delete(*id);
  EXPECT_EQ(store.Size(), 0u);
}

TEST(SessionStore, CleanerRemovesIdleSessionsOnItsOwn) {
  ManualClock clock;
  SessionStore store(1h, clock.fn(), 10ms);
  auto stale = store.Create();
  clock.Advance(30min);
  auto fresh = store.Create();
  ASSERT_TRUE(stale && fresh);
  clock.Advance(31min);
  // The cleaner wakes every 10 ms; give it a bounded while.
  for (int i = 0; i < 500 && store.Size() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_TRUE(store.Get(*fresh));
}

TEST(Session, ConsumeSignature) {
  struct Case {
    int64_t remaining;
    bool allowed;
    int64_t after;
  };
  for (auto c : {Case{-1, true, -1}, Case{2, true, 1}, Case{1, true, 0}, Case{0, false, 0}}) {
    Session s;
    s.Remaining = c.remaining;
    EXPECT_EQ(s.ConsumeSignature(), c.allowed) << c.remaining;
    EXPECT_EQ(s.Remaining, c.after) << c.remaining;
  }
  Session grant;
  grant.Remaining = 2;
  EXPECT_TRUE(grant.ConsumeSignature());
  EXPECT_TRUE(grant.ConsumeSignature());
  EXPECT_FALSE(grant.ConsumeSignature()) << "a grant of 2 allows exactly two";
}

TEST(Session, IDsAreURLSafeAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = generateSessionID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 44u);
    EXPECT_EQ(id->back(), '=');
    EXPECT_EQ(id->find_first_of("+/"), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Session, BearerToken) {
  struct Case {
    const char* header;
    const char* token;
  };
  for (auto c : {
           Case{"Bearer abc", "abc"},
           Case{"bEaReR   abc \t", "abc"},
           Case{"BEARER x=", "x="},
           Case{"Bearer", ""},
           Case{"Bearer ", ""},
           Case{"Bearer  ", ""},
           Case{"Basic abcdef", ""},
           Case{"Bearerabc", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(bearerToken(c.header), c.token) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace web
