/*
 * Tests SessionStore and Session against a ManualClock, so idle timeouts, grant lifetimes and the
 * background cleaner run without real waiting. A SessionStore takes an idle timeout, a clock, and
 * optionally a cleaner interval and a grant life. Create returns an id, Get reads without
 * refreshing, Update refreshes the idle time, and RemoveExpired or the cleaner drops what Get
 * already refuses. Remaining -1 is a PIN login with unlimited signatures, while a counted
 * Remaining, optionally with Documents, is a grant spent through ConsumeSignatureFor. The last
 * tests check the id format and Bearer header parsing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

#include "web/session.h"

namespace web {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  // Shared and atomic so the Clock given to the store, which the cleaner thread may also read,
  // sees every Advance. It starts at a fixed point past the epoch.
  std::shared_ptr<std::atomic<std::chrono::system_clock::time_point>> now =
      std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(std::chrono::system_clock::time_point() +
                                                                           1000h);
  Clock fn() const {
    // Captures the shared pointer, so the clock stays valid for as long as the store holds the
    // function.
    return [n = now] { return n->load(); };
  }
  void Advance(std::chrono::nanoseconds d) {
    // Converts to the clock's own duration before adding, so nanosecond arguments and minute
    // literals both work.
    now->store(now->load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  }
};

// Trace: at 59 min Get still works, then Update refreshes the idle time. At 118 min the session
// has been idle 59 min and is kept; at 120 min it has been idle 61 min and is refused. It stays
// stored until RemoveExpired runs.
TEST(SessionStore, IdleExpiryCountsFromTheLastUpdate) {
  ManualClock clock;
  SessionStore store(1h, clock.fn());
  auto id = store.Create();
  ASSERT_TRUE(id);
  auto s = store.Get(*id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Authenticated);
  // A new session is authenticated with Remaining -1, which means unlimited signatures.
  EXPECT_EQ(s->Remaining, -1);

  clock.Advance(59min);
  ASSERT_TRUE(store.Get(*id)) << "Get must not be refused before the hour";
  ASSERT_TRUE(store.Update(*id, [](Session& s) { s.TokenGeneration = 2; }));
  clock.Advance(59min);
  EXPECT_TRUE(store.Get(*id)) << "Update refreshes the idle time";
  clock.Advance(2min);
  EXPECT_FALSE(store.Get(*id)) << "61 minutes idle is refused even before the cleaner runs";
  EXPECT_EQ(store.Size(), 1u) << "Get does not remove";

  store.RemoveExpired();
  EXPECT_EQ(store.Size(), 0u);
}

// Three Gets 25 min apart add up to 75 min without a refresh, so the session is refused. Update on
// an unknown id reports success without calling the function.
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
  // The third argument is the cleaner interval. At the check, stale has been idle 61 min and fresh
  // only 31 min.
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

// -1 never counts down. A positive count drops by one for each allowed signature, and 0 is refused
// and stays 0.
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

// A grant signs each confirmed name as often as the dialog listed it,
// compared byte for byte; anything else is refused and spends nothing.
TEST(Session, AGrantSpendsOnlyOnConfirmedNames) {
  Session grant;
  // "vânzare.pdf" with the precomposed â; the same name decomposed looks
  // alike on screen and is still another name.
  grant.Documents = {"a.pdf", "a.pdf", "v\u00e2nzare.pdf"};
  grant.Remaining = 3;
  struct Step {
    std::optional<std::string> upload;
    Spent want;
  };
  // Look-alike names are all refused: a longer name, a zero-width space, a decomposed â, a
  // different case and a leading space. a.pdf is signed twice and refused the third time. The last
  // vânzare.pdf is UsedUp because Remaining has reached 0.
  const Step steps[] = {
      {"contract_vanzare.pdf", Spent::NotConfirmed},
      {"a\u200b.pdf", Spent::NotConfirmed},
      {"va\u0302nzare.pdf", Spent::NotConfirmed},
      {"A.pdf", Spent::NotConfirmed},
      {" a.pdf", Spent::NotConfirmed},
      {"a.pdf", Spent::Yes},
      {"a.pdf", Spent::Yes},
      {"a.pdf", Spent::NotConfirmed},  // listed twice, used twice
      {"v\u00e2nzare.pdf", Spent::Yes},
      {"v\u00e2nzare.pdf", Spent::UsedUp},
  };
  int64_t remaining = 3;
  for (const auto& step : steps) {
    EXPECT_EQ(grant.ConsumeSignatureFor(step.upload), step.want) << *step.upload;
    if (step.want == Spent::Yes) --remaining;
    EXPECT_EQ(grant.Remaining, remaining) << *step.upload << ": a refusal spends nothing";
  }
  // Each Yes removes one matching name, so all three listed names are gone.
  EXPECT_TRUE(grant.Documents.empty());

  // An attempt without a file spends the count and no name.
  Session attempt;
  attempt.Documents = {"a.pdf"};
  attempt.Remaining = 1;
  EXPECT_EQ(attempt.ConsumeSignatureFor(std::nullopt), Spent::Yes);
  // Remaining is now 0, so the still-listed a.pdf is UsedUp.
  EXPECT_EQ(attempt.ConsumeSignatureFor("a.pdf"), Spent::UsedUp);

  Session login;  // a PIN login signs any document
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login.ConsumeSignatureFor("anything.pdf"), Spent::Yes);
  EXPECT_EQ(login.Remaining, -1);
}

// A grant ends at a fixed time after its creation: updates refresh its idle
// time, never its life, while a PIN login's session lives on.
TEST(SessionStore, AGrantEndsItsLifeAfterCreationWhateverItsUse) {
  ManualClock clock;
  // Sets the cleaner interval to 5 min and a grant's life to 20 min. Setting Remaining to 1 is
  // what makes grant a grant.
  SessionStore store(1h, clock.fn(), 5min, 20min);
  auto grant = store.Create();
  auto login = store.Create();
  ASSERT_TRUE(grant && login);
  ASSERT_TRUE(store.Update(*grant, [](Session& s) { s.Remaining = 1; }));
  // Updates at 6, 12 and 18 min keep both sessions within their idle time.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(6min);
    ASSERT_TRUE(store.Update(*grant, [](Session&) {}));
    ASSERT_TRUE(store.Update(*login, [](Session&) {}));
    ASSERT_TRUE(store.Get(*grant)) << "within its life, after " << (i + 1) * 6 << " min";
  }
  clock.Advance(3min);  // 21 minutes after the grant was made, 3 after its last use
  EXPECT_FALSE(store.Get(*grant)) << "used, yet past its life";
  EXPECT_TRUE(store.Get(*login)) << "a PIN login expires only when idle";
  store.RemoveExpired();
  EXPECT_EQ(store.Size(), 1u) << "the cleaner drops an ended grant";

  // Without the fourth argument a grant lives one hour. At 60 min it still works even though its
  // last update was at 40 min. At 61 min it is refused, although it has been idle only 21 min.
  SessionStore product(1h, clock.fn());
  auto hour = product.Create();
  ASSERT_TRUE(hour);
  ASSERT_TRUE(product.Update(*hour, [](Session& s) { s.Remaining = 1; }));
  clock.Advance(40min);
  ASSERT_TRUE(product.Update(*hour, [](Session&) {}));
  clock.Advance(20min);
  EXPECT_TRUE(product.Get(*hour)) << "a grant lasts an hour by default";
  clock.Advance(1min);
  EXPECT_FALSE(product.Get(*hour));
}

// Every id is 44 characters long and ends in a single padding '='. The absence of '+' and '/'
// shows the URL-safe base64 alphabet.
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
  // All 50 ids must differ.
  EXPECT_EQ(seen.size(), 50u);
}

// The scheme is matched case-insensitively and spaces or tabs around the token are trimmed. A
// missing token, another scheme, or no separator after "Bearer" gives an empty string.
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
