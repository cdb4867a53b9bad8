// Hand-out of promises and futures, as producers and consumers see it.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::BecomesReady;
using kelo_test::IsReady;
using kelo_test::StaysUnready;

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

class SyncManagerHandOut : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  SyncManager registry;
};

// Id 0 and the largest id are ordinary ids.
INSTANTIATE_TEST_SUITE_P(Ids, SyncManagerHandOut, ::testing::Values(0u, 42u, kMaxId));

TEST_P(SyncManagerHandOut, future_first_then_promise_delivers_the_value) {
  auto [ok, future] = registry.getFuture(GetParam());
  ASSERT_TRUE(ok);
  ASSERT_TRUE(future.valid());
  EXPECT_TRUE(StaysUnready(future));

  auto [taken, promise] = registry.getPromise(GetParam());
  ASSERT_TRUE(taken);
  ASSERT_NE(promise, nullptr);
  promise->set_value(static_cast<VdrSyncCode>(7));
  ASSERT_TRUE(IsReady(future));
  EXPECT_EQ(future.get(), static_cast<VdrSyncCode>(7));
}

TEST_P(SyncManagerHandOut, promise_first_creates_a_taken_entry_whose_future_follows) {
  auto [taken, promise] = registry.getPromise(GetParam());
  ASSERT_TRUE(taken);
  EXPECT_EQ(registry.dump(), "size:1,content:(" + std::to_string(GetParam()) + " 1)");

  auto [ok, future] = registry.getFuture(GetParam());
  ASSERT_TRUE(ok);
  EXPECT_FALSE(IsReady(future));
  promise->set_value(VdrSyncCode::kFailed);
  EXPECT_EQ(future.get(), VdrSyncCode::kFailed);
}

// A second getPromise is refused with an empty handle, whatever happened in
// between, and the refusal changes nothing.
TEST(SyncManagerHandOutRefusal, second_get_promise_is_refused) {
  struct Case {
    const char* name;
    bool futureFirst;
    bool setBeforeSecond;
  };
  const Case cases[] = {
      {"promise, promise", false, false},
      {"promise, set, promise", false, true},
      {"future, promise, promise", true, false},
      {"future, promise, set, promise", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncManager registry;
    if (c.futureFirst) registry.getFuture(5);
    auto first = registry.getPromise(5);
    ASSERT_TRUE(first.first);
    if (c.setBeforeSecond) first.second->set_value(VdrSyncCode::kOk);
    auto second = registry.getPromise(5);
    EXPECT_FALSE(second.first);
    EXPECT_EQ(second.second, nullptr);
    EXPECT_EQ(registry.dump(), "size:1,content:(5 1)");
    // The refused call did not replace the promise: the first handle still
    // drives the entry's future.
    if (!c.setBeforeSecond) first.second->set_value(VdrSyncCode::kOk);
    EXPECT_EQ(registry.getFuture(5).second.get(), VdrSyncCode::kOk);
  }
}

TEST(SyncManagerHandOutConsumers, one_value_reaches_every_waiting_consumer) {
  SyncManager registry;
  constexpr int kConsumers = 6;
  std::atomic<int> received[kConsumers];
  std::vector<std::thread> threads;
  for (int i = 0; i < kConsumers; ++i) {
    received[i] = -1;
    auto future = registry.getFuture(9).second;
    threads.emplace_back([future, &slot = received[i]] {
      if (BecomesReady(future)) slot = static_cast<int>(future.get());
    });
  }
  auto [taken, promise] = registry.getPromise(9);
  ASSERT_TRUE(taken);
  promise->set_value(static_cast<VdrSyncCode>(11));
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kConsumers; ++i) EXPECT_EQ(received[i], 11) << "consumer " << i;

  // Copies taken after the value was set are ready at once.
  auto late = registry.getFuture(9);
  EXPECT_TRUE(late.first);
  ASSERT_TRUE(IsReady(late.second));
  EXPECT_EQ(late.second.get(), static_cast<VdrSyncCode>(11));
}

TEST(SyncManagerHandOutReuse, reused_id_starts_over_and_old_copies_keep_their_value) {
  SyncManager registry;
  kelo_test::SinkCapture quiet;
  for (bool takenBefore : {false, true}) {
    SCOPED_TRACE(takenBefore ? "taken entry" : "open entry");
    auto old = registry.getFuture(3).second;
    auto oldPromise = takenBefore ? registry.getPromise(3).second : nullptr;
    if (oldPromise) oldPromise->set_value(VdrSyncCode::kOk);
    registry.destoryNode(3);
    const VdrSyncCode oldValue = takenBefore ? VdrSyncCode::kOk : VdrSyncCode::kTornDown;
    ASSERT_TRUE(IsReady(old));

    auto fresh = registry.getFuture(3).second;
    EXPECT_FALSE(IsReady(fresh));
    auto [taken, promise] = registry.getPromise(3);
    ASSERT_TRUE(taken) << "the new entry's promise is not taken yet";
    promise->set_value(static_cast<VdrSyncCode>(5));
    EXPECT_EQ(fresh.get(), static_cast<VdrSyncCode>(5));
    EXPECT_EQ(old.get(), oldValue);
    registry.destoryNode(3);
  }
}

}  // namespace
