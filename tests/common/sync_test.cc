#include "common/sync.h"

#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {
using namespace std::chrono_literals;

TEST(SyncTest, OneShotClosesOnceAndWakesWaiters) {
  OneShot s;
  EXPECT_FALSE(s.WaitFor(10ms));
  std::thread t([&] { EXPECT_TRUE(s.Close()); });
  EXPECT_TRUE(s.WaitFor(5s));
  t.join();
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.IsClosed());
}

TEST(SyncTest, BoundedQueueRefusesWhenFullAndTimesOut) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.Receive(1ms), 1);
  EXPECT_EQ(q.Receive(1ms), 2);
  EXPECT_EQ(q.Receive(10ms), std::nullopt);
  std::thread t([&] { q.TrySend(9); });
  EXPECT_EQ(q.Receive(5s), 9);
  t.join();
  q.Close();
  EXPECT_FALSE(q.TrySend(4));
  EXPECT_EQ(q.Receive(1s), std::nullopt);
}

TEST(SyncTest, ScopeGuardRunsUnlessDismissed) {
  int n = 0;
  {
    ScopeGuard g([&] { ++n; });
  }
  {
    ScopeGuard g([&] { ++n; });
    g.Dismiss();
  }
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace common
