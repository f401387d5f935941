#include "events/bus.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace events {
namespace {

SignEvent Numbered(int i) { return NowEvent("data", DataDocument(static_cast<size_t>(i)), "", true, ""); }

std::vector<std::string> Drain(const Subscription& sub) {
  std::vector<std::string> docs;
  while (auto e = sub->TryReceive()) docs.push_back(e->Document);
  return docs;
}

TEST(BusTest, PublishWithoutSubscribersIsANoOp) {
  Bus bus;
  bus.Publish(Numbered(1));  // must neither block nor fail
  auto late = bus.Subscribe(4);
  EXPECT_TRUE(Drain(late).empty()) << "events published before subscribing are not replayed";
}

TEST(BusTest, FullQueueDropsOnlyForThatSubscriber) {
  Bus bus;
  auto stalled = bus.Subscribe(64);
  auto reader = bus.Subscribe(200);
  for (int i = 0; i < 100; ++i) bus.Publish(Numbered(i));

  auto stalled_docs = Drain(stalled);
  ASSERT_EQ(stalled_docs.size(), 64u);
  EXPECT_EQ(stalled_docs.front(), "<0 bytes>");
  EXPECT_EQ(stalled_docs.back(), "<63 bytes>") << "the first events are kept, later ones dropped";
  EXPECT_EQ(Drain(reader).size(), 100u);

  // Once the stalled reader catches up it receives new events again.
  bus.Publish(Numbered(500));
  EXPECT_EQ(Drain(stalled), std::vector<std::string>{"<500 bytes>"});
}

TEST(BusTest, ConcurrentPublishersAndSubscribers) {
  Bus bus;
  auto sub = bus.Subscribe(100000);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) bus.Publish(Numbered(i));
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) bus.Subscribe(1);
  });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(sub->Size(), 4000u);
}

TEST(SignEventTest, RawDataIsNamedByItsByteCount) {
  EXPECT_EQ(DataDocument(0), "<0 bytes>");
  EXPECT_EQ(DataDocument(1234), "<1234 bytes>");
}

}  // namespace
}  // namespace events
