// An allocation that fails inside a registry or agency call. The caller gets
// std::bad_alloc; the call's lock must be released on the way out and no
// entry may be left half made, whatever C++ runtime or exception setting the
// library was built with. This executable replaces operator new so that the
// n-th allocation on the calling thread fails, and fails each allocation of
// each locking call in turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "platform/monitor/DfxMonitorAgency.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"

namespace {

// Armed per thread: the allocation numbered t_failAt (1-based) since arming
// throws std::bad_alloc. Constant-initialised, so reading them allocates
// nothing.
thread_local int t_failAt = 0;
thread_local int t_allocations = 0;

void* Allocate(std::size_t size) {
  if (t_failAt > 0 && ++t_allocations == t_failAt) {
    t_failAt = 0;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

namespace {

// Armed, every operator new and delete on any thread is counted.
std::atomic<bool> g_countAll{false};
std::atomic<int> g_counted{0};

void* Counted(std::size_t size) {
  if (g_countAll) ++g_counted;
  return Allocate(size);
}

void Free(void* block) {
  if (g_countAll) ++g_counted;
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Counted(size); }
void* operator new[](std::size_t size) { return Counted(size); }
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::IsReady;

struct Outcome {
  bool failed;      // the call threw std::bad_alloc
  int allocations;  // allocations it made, when it did not fail
};

// Runs `call` with the `n`-th allocation failing.
Outcome RunFailingAt(int n, const std::function<void()>& call) {
  t_allocations = 0;
  t_failAt = n;
  bool failed = false;
  try {
    call();
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  t_failAt = 0;
  return {failed, t_allocations};
}

// Fails allocation 1, 2, ... of one call in turn, until the call no longer
// reaches the allocation set to fail. `attempt(n)` sets up, runs the call
// through RunFailingAt(n, ...) and checks what must hold; it returns nothing
// when a lock was left held, which ends the run (the next attempt would
// block on it). Reports how many allocations were failed.
void FailEachAllocationInTurn(const std::string& call,
                              const std::function<std::optional<Outcome>(int n)>& attempt) {
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE(call + ", allocation " + std::to_string(n) + " failing");
    const std::optional<Outcome> outcome = attempt(n);
    if (!outcome) return;
    if (!outcome->failed) {
      EXPECT_LT(outcome->allocations, n) << "the call swallowed a failed allocation";
      break;
    }
  }
  kelo_test::ReportFigure("allocation failure: " + call + ", each of " + std::to_string(n - 1) +
                          " allocations failed in turn");
}

using SharedFuture = SyncManager::SharedFuture;

// The scenario for one locking call: a registry set up as the call needs it,
// the call, and what must hold afterwards whether or not it failed.
struct Scenario {
  const char* call;
  // Returns the future of the entry the check watches, if any.
  std::function<SharedFuture(SyncManager&)> setUp;
  std::function<void(SyncManager&)> run;
  // Checks the registry after `run` (failed or not) and finishes what the
  // call left; adds failures naming what is wrong.
  std::function<void(SyncManager&, bool failed, const SharedFuture& watched)> check;
};

// A lifecycle of `id` must work from scratch: the entry was not half made.
void ExpectFreshLifecycle(SyncManager& registry, std::uint64_t id) {
  auto future = registry.getFuture(id).second;
  EXPECT_FALSE(IsReady(future)) << "id " << id << " is a new sync point";
  auto [taken, promise] = registry.getPromise(id);
  ASSERT_TRUE(taken) << "id " << id << ": its promise must be free to take";
  promise->set_value(static_cast<VdrSyncCode>(7));
  EXPECT_EQ(kelo_test::Await(future, "id " + std::to_string(id) + ": the producer's 7"),
            static_cast<VdrSyncCode>(7));
  registry.destoryNode(id);
}

const Scenario kScenarios[] = {
    {"getFuture of a new id",
     [](SyncManager& r) {
       for (std::uint64_t id = 1; id <= 3; ++id) r.getFuture(id);
       return SharedFuture();
     },
     [](SyncManager& r) { r.getFuture(100); },
     [](SyncManager& r, bool failed, const SharedFuture&) {
       if (failed) {
         EXPECT_EQ(r.dump().find("(100 "), std::string::npos) << r.dump();
         ExpectFreshLifecycle(r, 100);
       } else {
         EXPECT_NE(r.dump().find("(100 0)"), std::string::npos) << r.dump();
       }
     }},
    {"getPromise of a new id",
     [](SyncManager& r) {
       r.getFuture(1);
       return SharedFuture();
     },
     [](SyncManager& r) { r.getPromise(100); },
     [](SyncManager& r, bool failed, const SharedFuture&) {
       if (failed) {
         EXPECT_EQ(r.dump(), "size:1,content:(1 0)");
         ExpectFreshLifecycle(r, 100);
       } else {
         EXPECT_FALSE(r.getPromise(100).first) << "the promise was handed out";
       }
     }},
    {"destoryNode of an open entry", [](SyncManager& r) { return r.getFuture(5).second; },
     [](SyncManager& r) { r.destoryNode(5); },
     [](SyncManager& r, bool failed, const SharedFuture& open) {
       // Either ended whole (released with 2, erased) or left as it was.
       if (IsReady(open)) {
         EXPECT_EQ(open.get(), VdrSyncCode::kTornDown);
         EXPECT_EQ(r.dump(), "empty");
       } else {
         EXPECT_TRUE(failed) << "destoryNode returned and left its waiter";
         EXPECT_EQ(r.dump(), "size:1,content:(5 0)");
         r.destoryNode(5);
         EXPECT_EQ(kelo_test::Await(open, "id 5: 2 from the second destoryNode"),
                   VdrSyncCode::kTornDown);
       }
     }},
    {"destoryNode of an absent id",
     [](SyncManager& r) {
       r.getPromise(1);
       return SharedFuture();
     },
     [](SyncManager& r) { r.destoryNode(100); },
     [](SyncManager& r, bool, const SharedFuture&) {
       EXPECT_EQ(r.dump(), "size:1,content:(1 1)");
       ExpectFreshLifecycle(r, 100);
     }},
    {"destoryAll",
     [](SyncManager& r) {
       auto open = r.getFuture(5).second;
       r.getFuture(6);
       r.getPromise(7);
       return open;
     },
     [](SyncManager& r) { r.destoryAll(); },
     [](SyncManager& r, bool failed, const SharedFuture& open) {
       if (!failed) {
         EXPECT_EQ(r.dump(), "empty");
       } else {
         // Only the dump allocates, and it comes first: no entry was ended.
         const std::string left = r.dump();
         EXPECT_FALSE(IsReady(open)) << left;
         for (const char* entry : {"(5 0)", "(6 0)", "(7 1)"}) {
           EXPECT_NE(left.find(entry), std::string::npos) << entry << " is left: " << left;
         }
         r.destoryAll();
         EXPECT_EQ(r.dump(), "empty");
       }
       EXPECT_EQ(kelo_test::Await(open, "id 5: 2 from destoryAll"), VdrSyncCode::kTornDown);
     }},
    {"dump",
     [](SyncManager& r) {
       r.getFuture(5);
       r.getPromise(6);
       return SharedFuture();
     },
     [](SyncManager& r) { r.dump(); },
     [](SyncManager& r, bool, const SharedFuture&) {
       const std::string text = r.dump();
       EXPECT_TRUE(text == "size:2,content:(5 0)(6 1)" || text == "size:2,content:(6 1)(5 0)")
           << text;
     }},
};

TEST(AllocationFailure, every_locking_call_releases_its_lock_and_leaves_whole_entries) {
  for (const Scenario& scenario : kScenarios) {
    FailEachAllocationInTurn(scenario.call, [&](int n) -> std::optional<Outcome> {
      // Leaked if a lock is left held: a blocked thread still uses it.
      auto* registry = new SyncManager;
      kelo_test::SinkCapture quiet;
      const SharedFuture watched = scenario.setUp(*registry);
      const Outcome outcome = RunFailingAt(n, [&] { scenario.run(*registry); });
      if (!kelo_test::ReturnsWithinBound([registry] { registry->dump(); })) {
        ADD_FAILURE() << "the registry lock was left held after std::bad_alloc in "
                      << scenario.call;
        return std::nullopt;
      }
      scenario.check(*registry, outcome.failed, watched);
      delete registry;
      return outcome;
    });
  }
}

// Ending an id that has no entry is a cleanup call: it makes nothing, so it
// cannot fail for want of memory.
TEST(AllocationFailure, destory_node_of_an_absent_id_allocates_nothing) {
  SyncManager registry;
  registry.getPromise(1);
  kelo_test::SinkCapture quiet;
  const Outcome outcome = RunFailingAt(1, [&] { registry.destoryNode(100); });
  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.allocations, 0);
  EXPECT_EQ(registry.dump(), "size:1,content:(1 1)");
}

// A new sync point costs two allocations, the map's node and the one block
// of its promise, handle and shared state, with any C++ runtime the suite is
// built with (the buckets are there already: the id before it was erased).
// A build whose cell arena is too small for the runtime's parts (the CMake
// cache variable KELO_CELL_ARENA_BYTES) makes one more for each part that does
// not fit, and says how many it expects (KELO_TEST_SYNC_POINT_ALLOCATIONS).
#if !defined(KELO_TEST_SYNC_POINT_ALLOCATIONS)
#define KELO_TEST_SYNC_POINT_ALLOCATIONS 2
#endif
TEST(AllocationFailure, a_new_sync_point_makes_two_allocations_or_what_its_arena_gives) {
  SyncManager registry;
  kelo_test::SinkCapture quiet;
  registry.getFuture(1);
  registry.destoryNode(1);
  const Outcome outcome = RunFailingAt(1000, [&] { registry.getFuture(2); });  // counts, fails none
  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.allocations, KELO_TEST_SYNC_POINT_ALLOCATIONS);
  kelo_test::ReportFigure("allocations per new sync point: " + std::to_string(outcome.allocations));
}

// The "debugshow" line's two texts are made before either sink is written:
// when one of them cannot be made, neither sink gets the line, and no entry
// has changed.
TEST(AllocationFailure, a_debugshow_line_that_cannot_be_made_reaches_neither_sink) {
  FailEachAllocationInTurn("destoryAll's two dumps", [](int n) -> std::optional<Outcome> {
    SyncManager registry;
    const SharedFuture open = registry.getFuture(5).second;
    registry.getPromise(12345678901234567890u);
    kelo_test::SinkCapture capture;
    const Outcome outcome = RunFailingAt(n, [&] { registry.destoryAll(); });
    const std::vector<kelo_test::SinkLine> lines = capture.Stop();
    if (outcome.failed) {
      EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines.front().message;
      EXPECT_FALSE(IsReady(open));
      const std::string left = registry.dump();
      EXPECT_TRUE(left.find("(5 0)") != std::string::npos &&
                  left.find("(12345678901234567890 1)") != std::string::npos)
          << left;
    } else {
      const auto on = [&lines](kelo_test::SinkLine::Sink sink) {
        return std::count_if(lines.begin(), lines.end(),
                             [sink](const kelo_test::SinkLine& line) { return line.sink == sink; });
      };
      // debugshow and two removeOneNode lines on each sink. On Android liblog
      // writes to logd, which this executable does not read.
#if defined(__ANDROID__)
      constexpr int kAndroidLines = 0;
#else
      constexpr int kAndroidLines = 3;
#endif
      EXPECT_EQ(on(kelo_test::SinkLine::Sink::kDiagnostics), 3);
      EXPECT_EQ(on(kelo_test::SinkLine::Sink::kAndroid), kAndroidLines);
    }
    return outcome;
  });
}

// The process's registry ends its sync points at exit without allocating or
// freeing anything (an exit() from a signal handler may have interrupted the
// allocator on that very thread): an open entry and one whose producer let go
// wake their consumers with 2, one whose producer still holds its promise is
// left to it. The entries stay, and the registry makes none after that: a
// sync point asked for then is one that already ended.
int g_resultFd = -1;
SharedFuture g_open, g_abandoned, g_held, g_late;
SyncManager::PromiseHandle g_producer;
int g_countedInRelease = -1;

// With an arena too small for the promise's parts (a build that states more
// than 2 allocations per sync point), the handles' control block comes from
// operator new, and the abandoned entry's goes as the release lets go of it;
// with no arena at all, the block then holds nothing but the ended cell, and
// goes too.
#if !defined(KELO_TEST_CELL_ARENA_BYTES)
#define KELO_TEST_CELL_ARENA_BYTES -1  // as sized for the runtime (Android.bp's build)
#endif
constexpr int kFreedInTheRelease =
    KELO_TEST_SYNC_POINT_ALLOCATIONS == 2 ? 0 : (KELO_TEST_CELL_ARENA_BYTES == 0 ? 2 : 1);

TEST(ProcessExit, the_exit_release_allocates_and_frees_nothing) {
  const kelo_test::ChildResult result = kelo_test::RunInChild([](int fd) {
    g_resultFd = fd;
    std::atexit([] {  // registered first: runs after every exit handler below
      const std::string text =
          "allocations and frees in the release: " + std::to_string(g_countedInRelease) +
          "; open=" + std::to_string(static_cast<int>(g_open.get())) +
          " abandoned=" + std::to_string(static_cast<int>(g_abandoned.get())) +
          " held ready=" + std::to_string(IsReady(g_held)) +
          "; a new id after it: " + std::to_string(static_cast<int>(g_late.get())) +
          "; kept: " + SyncManager::getInstance().dump();
      if (write(g_resultFd, text.data(), text.size()) < 0) std::abort();
    });
    std::atexit([] {  // runs right after the release
      g_countAll = false;
      g_countedInRelease = g_counted;
      g_late = SyncManager::getInstance().getFuture(1001).second;
    });
    SyncManager& registry = SyncManager::getInstance();
    g_open = registry.getFuture(1).second;
    registry.getPromise(2);  // taken, and let go at once
    g_abandoned = registry.getFuture(2).second;
    g_producer = registry.getPromise(3).second;
    g_held = registry.getFuture(3).second;
    std::atexit([] { g_countAll = true; });  // runs right before the release
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << kelo_test::Describe(result);
  const std::string head =
      "allocations and frees in the release: " + std::to_string(kFreedInTheRelease) +
      "; open=2 abandoned=2 held ready=0; a new id after it: 2; kept: "
      "size:3,content:";
  EXPECT_EQ(result.output.substr(0, head.size()), head) << kelo_test::Describe(result);
  for (const char* entry : {"(1 0)", "(2 1)", "(3 1)"}) {
    EXPECT_NE(result.output.find(entry, head.size()), std::string::npos)
        << entry << " is not kept; " << kelo_test::Describe(result);
  }
}

TEST(AllocationFailure, get_event_agency_releases_the_agency_lock) {
  FailEachAllocationInTurn("GetEventAgency", [](int n) -> std::optional<Outcome> {
    auto* holder = new kelo::DfxMonitorAgency;  // leaked if the lock is left held
    std::shared_ptr<Orv::EventAgency> agency;
    const Outcome outcome = RunFailingAt(n, [&] { agency = holder->GetEventAgency(); });
    auto next = std::make_shared<std::shared_ptr<Orv::EventAgency>>();
    if (!kelo_test::ReturnsWithinBound([holder, next] { *next = holder->GetEventAgency(); })) {
      ADD_FAILURE() << "the agency lock was left held after std::bad_alloc";
      return std::nullopt;
    }
    if (*next == nullptr) {
      ADD_FAILURE() << "the event service answers on the next call";
      return std::nullopt;
    }
    if (!outcome.failed) {
      EXPECT_EQ(*next, agency) << "the agency created by the call is kept";
    }
    delete holder;
    return outcome;
  });
}

// A caller with no handler for the failure (built without exceptions, say):
// the C++ runtime ends the process at once and says why.
TEST(AllocationFailure, uncaught_failure_ends_the_process_with_its_reason) {
  const kelo_test::ChildResult result = kelo_test::RunInChild([](int fd) {
    dup2(fd, STDERR_FILENO);
    // On a thread of its own, so that no frame above the call (gtest's
    // included) has a handler.
    std::thread([] {
      SyncManager registry;
      t_allocations = 0;
      t_failAt = 1;
      registry.getFuture(1);
    }).join();
  });
  EXPECT_EQ(result.signal, SIGABRT) << kelo_test::Describe(result);
  EXPECT_NE(result.output.find("bad_alloc"), std::string::npos) << kelo_test::Describe(result);
}

}  // namespace
