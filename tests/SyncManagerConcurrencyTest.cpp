// Hand-out, teardown and dumps racing on a small id space.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "tests/SinkCapture.h"
#include "tests/TestSupport.h"

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;

// Runs eight threads of random registry calls on four ids and judges the outcome only after they
// have joined. While they race, each future handed out is stored in a shared list and bad results
// are merely counted in atomics. A final destoryAll then ends the entries still registered, so
// each stored future can be required to hold a value.
struct Observed {
  std::uint64_t id;
  std::shared_future<VdrSyncCode> future;
};

TEST(SyncManagerConcurrency, hand_out_and_teardown_racing_lose_no_wake_up) {
  SyncManager registry;
  constexpr int kThreads = 8;
  constexpr int kOperations = 2000;
  constexpr std::uint64_t kIds = 4;
  const std::regex dumpShape(R"(^(empty|size:\d+,content:(\(\d+ [01]\))+)$)");

  std::mutex observedMutex;
  std::vector<Observed> observed;  // guarded by observedMutex
  std::atomic<int> badDumps{0};
  // Counts getPromise results whose flag and handle disagree, either way round.
  std::atomic<int> doubleHandOuts{0};

  kelo_test::SinkCapture quiet;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The seed fixes each thread's numbers but not its operations: the extra draw after a
      // successful getPromise depends on how the threads interleave, and shifts what follows.
      std::mt19937 random(1234 + t);
      for (int i = 0; i < kOperations; ++i) {
        const std::uint64_t id = random() % kIds;
        switch (random() % 6) {
          case 0:
          case 1: {
            auto [ok, future] = registry.getFuture(id);
            // Locked only after getFuture has returned, so the list's mutex does not serialise the
            // registry calls under test.
            std::lock_guard<std::mutex> lock(observedMutex);
            observed.push_back({id, future});
            break;
          }
          case 2: {
            auto [taken, promise] = registry.getPromise(id);
            if (taken != (promise != nullptr)) ++doubleHandOuts;
            // Producers set a value or let go without one.
            if (taken && random() % 2 == 0) promise->set_value(static_cast<VdrSyncCode>(10 + id));
            break;
          }
          case 3:
            registry.destoryNode(id);
            break;
          case 4:
            if (random() % 8 == 0) registry.destoryAll();
            break;
          case 5:
            if (!std::regex_match(registry.dump(), dumpShape)) ++badDumps;
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  registry.destoryAll();
  quiet.Stop();

  EXPECT_EQ(badDumps, 0);
  EXPECT_EQ(doubleHandOuts, 0);
  EXPECT_EQ(registry.dump(), "empty");
  // Every entry is gone and every producer has set or let go: no copy may
  // stay unready, and each holds its producer's value or 2.
  int unready = 0, wrong = 0;
  for (const Observed& o : observed) {
    if (!kelo_test::BecomesReady(o.future)) {
      ++unready;
      continue;
    }
    const int value = static_cast<int>(o.future.get());
    // A future of id 3 may hold 13 or 2; 12 would be id 2's value.
    if (value != 2 && value != static_cast<int>(10 + o.id)) ++wrong;
  }
  EXPECT_EQ(unready, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(observed.size(), 0u);
}

}  // namespace
