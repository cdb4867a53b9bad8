// Many threads mixing every registry call on a small id space, for a bounded
// time (KELO_STRESS_SECONDS, default 2): hand-out, producers that set or let
// go, teardown of single entries and of all, and dumps, all racing. Checks
// invariants, not timings. The suite's one concurrent check of them.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kIds = 6;
// How long after the end the workers get to finish their last call and
// release their producers: more than a single wake-up, since every CPU is busy
// and, in the emulated lanes, slow.
constexpr auto kFinishBound = 3 * kelo_test::kWakeBound;
constexpr int kFirstValue = 100;  // values a producer sets: kFirstValue + serial * kIds + id

struct Consumer {
  std::uint64_t id;
  SyncManager::SharedFuture future;
};

struct Worker {
  std::vector<Consumer> consumers;
  std::vector<std::pair<std::uint64_t, SyncManager::PromiseHandle>> held;
  long operations = 0;
  int mismatchedHandOuts = 0;  // getPromise flags that disagree with their handle
  int malformedDumps = 0;
  // What the worker is doing, for the report of a call that never returns.
  std::atomic<const char*> step{"starting"};
  std::atomic<std::int64_t> stepId{-1};  // -1: the step names no id
  std::atomic<bool> finished{false};
};

const char* StepName(unsigned choice) {
  if (choice <= 4) return "getFuture";
  if (choice <= 7) return "getPromise";
  if (choice <= 10) return "a producer's set_value or release";
  if (choice <= 13) return "destoryNode";
  return choice == 14 ? "destoryAll" : "dump";
}

// At least 8 threads, and one per CPU this process may run on (its affinity
// mask, not the machine's core count).
int ThreadCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::max(8, usable);
}

TEST(SyncManagerStress, every_consumer_gets_its_producers_value_or_2) {
  const char* secondsText = std::getenv("KELO_STRESS_SECONDS");
  const double seconds = secondsText ? std::atof(secondsText) : 2.0;
  const int threads = ThreadCount();
  SyncManager registry;
  std::atomic<int> nextSerial{0};
  std::vector<Worker> workers(threads);
  const std::regex dumpShape(R"(^(empty|size:(\d+),content:(\(\d+ [01]\))+)$)");

  kelo_test::SinkCapture quiet;  // thousands of teardown lines
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  int done = 0;  // guarded by doneMutex
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Worker& w = workers[t];
      std::mt19937 random(977 * t + 1);
      auto setOrDrop = [&](std::pair<std::uint64_t, SyncManager::PromiseHandle>& producer) {
        if (random() % 3 != 0) {
          const int serial = nextSerial++;
          producer.second->set_value(
              static_cast<VdrSyncCode>(kFirstValue + serial * kIds + producer.first));
        }
        producer.second.reset();  // a producer without a value lets go
      };
      while (Clock::now() < end) {
        const std::uint64_t id = random() % kIds;
        const unsigned choice = random() % 16;
        const bool namesId = choice <= 7 || (choice >= 11 && choice <= 13);
        w.stepId = namesId ? static_cast<std::int64_t>(id) : -1;
        w.step = StepName(choice);
        switch (choice) {
          case 0:
          case 1:
          case 2:
          case 3:
          case 4:
            w.consumers.push_back({id, registry.getFuture(id).second});
            break;
          case 5:
          case 6:
          case 7: {
            auto [taken, promise] = registry.getPromise(id);
            if (taken != (promise != nullptr)) ++w.mismatchedHandOuts;
            if (taken) w.held.emplace_back(id, std::move(promise));
            break;
          }
          case 8:
          case 9:
          case 10:
            if (!w.held.empty()) {
              const size_t i = random() % w.held.size();
              setOrDrop(w.held[i]);
              w.held.erase(w.held.begin() + i);
            }
            break;
          case 11:
          case 12:
          case 13:
            registry.destoryNode(id);
            break;
          case 14:
            if (random() % 16 == 0) registry.destoryAll();
            break;
          case 15: {
            const std::string text = registry.dump();
            std::smatch match;
            if (!std::regex_match(text, match, dumpShape) ||
                (match[2].matched && std::stoul(match[2]) != static_cast<size_t>(std::count(
                                                                 text.begin(), text.end(), '(')))) {
              ++w.malformedDumps;
            }
            break;
          }
        }
        ++w.operations;
        if (w.consumers.size() > 4096)
          w.consumers.erase(w.consumers.begin(), w.consumers.begin() + 2048);
      }
      w.stepId = -1;
      w.step = "releasing its producers";
      for (auto& producer : w.held) setOrDrop(producer);
      w.held.clear();
      w.finished = true;
      std::lock_guard<std::mutex> lock(doneMutex);
      ++done;
      doneChanged.notify_all();
    });
  }
  {
    // No call may block: every worker must finish shortly after the end.
    std::unique_lock<std::mutex> lock(doneMutex);
    if (!doneChanged.wait_until(lock, end + kFinishBound, [&] { return done == threads; })) {
      quiet.Stop();  // so that the report reaches the test's output
      for (int t = 0; t < threads; ++t) {
        if (workers[t].finished) continue;
        const std::int64_t id = workers[t].stepId;
        std::fprintf(stderr, "stress: worker %d blocked for %lld s in %s%s\n", t,
                     static_cast<long long>(kFinishBound.count()), workers[t].step.load(),
                     id < 0 ? "" : (" on id " + std::to_string(id)).c_str());
      }
      std::fflush(stderr);
      std::abort();  // the blocked workers cannot be joined
    }
  }
  for (auto& thread : pool) thread.join();
  registry.destoryAll();
  quiet.Stop();

  long operations = 0, consumers = 0;
  int unready = 0, wrong = 0, mismatched = 0, malformed = 0;
  for (const Worker& w : workers) {
    operations += w.operations;
    mismatched += w.mismatchedHandOuts;
    malformed += w.malformedDumps;
    for (const Consumer& c : w.consumers) {
      ++consumers;
      if (!kelo_test::BecomesReady(c.future)) {
        ++unready;
        continue;
      }
      const int value = static_cast<int>(c.future.get());
      const bool producers =
          value >= kFirstValue &&
          (value - kFirstValue) % static_cast<int>(kIds) == static_cast<int>(c.id);
      if (value != 2 && !producers) ++wrong;
    }
  }
  kelo_test::ReportFigure("stress: " + std::to_string(threads) + " threads x " +
                          std::to_string(operations / threads) + " operations in " +
                          std::to_string(static_cast<int>(seconds * 1000)) + " ms, " +
                          std::to_string(consumers) + " consumers checked");
  EXPECT_EQ(unready, 0)
      << "futures left unready after every entry ended and every producer finished";
  EXPECT_EQ(wrong, 0) << "consumers that received a value not of their own sync point";
  EXPECT_EQ(mismatched, 0) << "getPromise results whose flag disagrees with the handle";
  EXPECT_EQ(malformed, 0) << "dumps that are malformed or miscount their entries";
  EXPECT_EQ(registry.dump(), "empty");
}

}  // namespace
