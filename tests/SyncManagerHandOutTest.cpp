// Hand-out of promises and futures, as producers and consumers see it.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Waiters.h"

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::Await;
using kelo_test::IsReady;
using kelo_test::StaysUnready;

// Drives a SyncManager through getFuture, getPromise and set_value on a single id, and reads the
// effect from the futures and from dump, whose groups show the id followed by 1 once its promise
// is taken. The tests cover either call order, a refused second getPromise, several consumers of
// one value, and an id used again after destoryNode. Futures are copied out before a teardown,
// since later calls for that id reach a new entry.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// Either side may come first; id 0 and the largest id are ordinary ids.
class SyncManagerHandOut : public ::testing::TestWithParam<std::tuple<bool, std::uint64_t>> {
 protected:
  // GoogleTest builds a new fixture for each parameter pair, so every case starts with an empty
  // registry and size:1 counts only its own entry.
  SyncManager registry;
};

// Two orders times three ids give six cases, named like future_first_id_42; the names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(OrdersAndIds, SyncManagerHandOut,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0u, 42u, kMaxId)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "future_first"
                                                                      : "promise_first") +
                                  "_id_" + std::to_string(std::get<1>(info.param));
                         });

TEST_P(SyncManagerHandOut, the_producers_value_reaches_the_future_whichever_came_first) {
  const auto [futureFirst, id] = GetParam();
  const std::string group = "(" + std::to_string(id) + " ";
  SyncManager::SharedFuture future;
  if (futureFirst) {
    auto [ok, copy] = registry.getFuture(id);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(copy.valid());
    future = copy;
    EXPECT_EQ(registry.dump(), "size:1,content:" + group + "0)") << "an open entry";
  }
  auto [taken, promise] = registry.getPromise(id);
  ASSERT_TRUE(taken);
  ASSERT_NE(promise, nullptr);
  EXPECT_EQ(registry.dump(), "size:1,content:" + group + "1)") << "a taken entry";
  if (!futureFirst) {
    auto [ok, copy] = registry.getFuture(id);
    ASSERT_TRUE(ok);
    future = copy;
  }
  // The promise is taken but not set here, so a future that is ready already would not owe its
  // value to the producer.
  EXPECT_TRUE(StaysUnready(future));
  promise->set_value(static_cast<VdrSyncCode>(7));
  EXPECT_EQ(Await(future, "id " + std::to_string(id) + ": the producer's 7"),
            static_cast<VdrSyncCode>(7));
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
    // The returned future is dropped, yet the entry stays open in the registry for getPromise to
    // take.
    if (c.futureFirst) registry.getFuture(5);
    auto first = registry.getPromise(5);
    ASSERT_TRUE(first.first);
    // Set here or after the refusal, never both: a std::promise throws on a second value.
    if (c.setBeforeSecond) first.second->set_value(VdrSyncCode::kOk);
    auto second = registry.getPromise(5);
    EXPECT_FALSE(second.first);
    EXPECT_EQ(second.second, nullptr);
    EXPECT_EQ(registry.dump(), "size:1,content:(5 1)");
    // The refused call did not replace the promise: the first handle still
    // drives the entry's future.
    if (!c.setBeforeSecond) first.second->set_value(VdrSyncCode::kOk);
    EXPECT_EQ(Await(registry.getFuture(5).second, "id 5: the first producer's 0"),
              VdrSyncCode::kOk);
  }
}

TEST(SyncManagerHandOutConsumers, one_value_reaches_every_waiting_consumer) {
  SyncManager registry;
  constexpr int kConsumers = 6;
  kelo_test::Waiters waiters(registry, 9, kConsumers);
  auto [taken, promise] = registry.getPromise(9);
  ASSERT_TRUE(taken);
  promise->set_value(static_cast<VdrSyncCode>(11));
  // Parentheses matter: this is six elements of 11, while braces would make the two elements 6 and
  // 11.
  EXPECT_EQ(waiters.Join(), std::vector<int>(kConsumers, 11));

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
    // Null in the open round, where no producer exists and the teardown is expected to supply
    // kTornDown.
    auto oldPromise = takenBefore ? registry.getPromise(3).second : nullptr;
    if (oldPromise) oldPromise->set_value(VdrSyncCode::kOk);
    registry.destoryNode(3);
    const VdrSyncCode oldValue = takenBefore ? VdrSyncCode::kOk : VdrSyncCode::kTornDown;
    ASSERT_TRUE(IsReady(old));

    auto fresh = registry.getFuture(3).second;
    // Ready here would mean that the new entry still shares the ended one's state.
    EXPECT_FALSE(IsReady(fresh));
    auto [taken, promise] = registry.getPromise(3);
    ASSERT_TRUE(taken) << "the new entry's promise is not taken yet";
    promise->set_value(static_cast<VdrSyncCode>(5));
    EXPECT_EQ(Await(fresh, "id 3, used again: the new producer's 5"), static_cast<VdrSyncCode>(5));
    EXPECT_EQ(old.get(), oldValue);
    // Both rounds share the registry and id 3: without this teardown the second would find the
    // promise already taken.
    registry.destoryNode(3);
  }
}

}  // namespace
