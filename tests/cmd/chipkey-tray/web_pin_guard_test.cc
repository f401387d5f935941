#include "cmd/chipkey-tray/web_pin_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fakes.h"
#include "pkcs11/errors.h"
#include "web/handler.h"

namespace tray {
namespace {

using namespace std::chrono_literals;
using testing::World;

// The stored PIN's comparison, counting its calls: what a page's PIN costs.
struct Compare {
  std::string stored = "1234";
  std::chrono::milliseconds takes{0};
  std::atomic<int> calls{0};
  agent::VerifyPINFunc Func() {
    return [this](const std::string& pin) -> common::Status {
      ++calls;
      std::this_thread::sleep_for(takes);
      if (pin != stored) return common::Fail(agent::LocalPINMismatch());
      return common::Ok();
    };
  }
};

bool Blocked(const common::Status& st) { return !st && common::Is(st.error(), web::ErrWebLoginsBlocked); }

TEST(WebPINGuard, ThreeWrongPINsInARowRefusePagesUntilTheUserActsAcrossRestarts) {
  auto world = std::make_shared<World>();
  Compare compare;
  int blockedCalls = 0;
  auto guard = std::make_shared<WebPINGuard>(world->MakeDeps().stores, [&] { ++blockedCalls; });
  auto verify = guard->Guard(compare.Func());

  // A right PIN ends a run of wrong ones: only wrong PINs in a row count.
  EXPECT_FALSE(verify("0000"));
  EXPECT_FALSE(verify("0001"));
  EXPECT_TRUE(verify("1234"));
  EXPECT_EQ(world->pinState.WebMismatches, 0);

  for (const char* wrong : {"1111", "2222", "3333"}) {
    auto st = verify(wrong);
    ASSERT_FALSE(st) << wrong;
    EXPECT_TRUE(common::Is(st.error(), pkcs11::ErrPINIncorrect)) << "the third is still answered as wrong";
  }
  EXPECT_EQ(world->pinState.WebMismatches, 3);
  EXPECT_EQ(blockedCalls, 1);
  const int comparedBefore = compare.calls;

  // The right PIN is refused too, and so is a PIN meant for the supervisor;
  // neither is compared.
  auto right = verify("1234");
  ASSERT_TRUE(Blocked(right));
  EXPECT_EQ(right.error().text(),
            "prea multe PIN-uri greșite trimise din pagini web: autentificarea din pagini este oprită; deschide "
            "meniul agentului din bară și alege „Deblochează token...” (sau „Blochează”)");
  EXPECT_TRUE(Blocked(guard->Admit()));
  EXPECT_EQ(compare.calls, comparedBefore);
  EXPECT_EQ(world->pinState.WebMismatches, 3) << "a refusal is no further mismatch";

  // A restart of the agent: a new guard over the same stores.
  auto restarted = std::make_shared<WebPINGuard>(world->MakeDeps().stores, nullptr);
  EXPECT_TRUE(Blocked(restarted->Guard(compare.Func())("1234")));
  EXPECT_TRUE(Blocked(restarted->Admit()));

  // The user's unlock at the tray starts the count over.
  world->pinState = relay::PINState{};
  EXPECT_TRUE(restarted->Guard(compare.Func())("1234"));
  EXPECT_TRUE(restarted->Admit());
}

TEST(WebPINGuard, GuessesSentTogetherAreCountedOneByOne) {
  auto world = std::make_shared<World>();
  Compare compare;
  compare.takes = 20ms;  // a window in which unserialised checks would overlap
  auto guard = std::make_shared<WebPINGuard>(world->MakeDeps().stores, nullptr);
  auto verify = guard->Guard(compare.Func());
  std::atomic<int> blocked{0}, wrong{0};
  std::vector<std::thread> pages;
  for (int i = 0; i < 12; ++i) {
    pages.emplace_back([&, i] {
      auto st = verify(std::to_string(5000 + i));
      if (Blocked(st)) ++blocked;
      if (!st && common::Is(st.error(), pkcs11::ErrPINIncorrect)) ++wrong;
    });
  }
  for (auto& t : pages) t.join();
  EXPECT_EQ(compare.calls, kMaxWebMismatches);
  EXPECT_EQ(wrong, kMaxWebMismatches);
  EXPECT_EQ(blocked, 12 - kMaxWebMismatches);
  EXPECT_EQ(world->pinState.WebMismatches, kMaxWebMismatches);
}

TEST(WebPINGuard, AStateThatCannotBeReadRefusesPages) {
  auto world = std::make_shared<World>();
  world->pinStateError = common::Error::New("starea PIN-ului este coruptă: x");
  Compare compare;
  auto guard = std::make_shared<WebPINGuard>(world->MakeDeps().stores, nullptr);
  EXPECT_TRUE(Blocked(guard->Guard(compare.Func())("1234")));
  EXPECT_TRUE(Blocked(guard->Admit()));
  EXPECT_EQ(compare.calls, 0);
}

}  // namespace
}  // namespace tray
