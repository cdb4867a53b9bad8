// Helpers for tests: bounded waits, so that a fault fails the test instead of
// hanging it; where test data lies; figures for scripts/test to show.
#ifndef KELO_TESTS_SUPPORT_TESTSUPPORT_H_
#define KELO_TESTS_SUPPORT_TESTSUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "platform/Utils/SyncManager.h"

namespace kelo {

// Codes print as their number in failure messages.
inline void PrintTo(VdrSyncCode code, std::ostream* out) { *out << static_cast<int>(code); }

}  // namespace kelo

namespace kelo_test {

// How long a test waits for something that must happen: a wake-up that is
// due at once, a thread's end, a child's exit. Enough for a loaded or
// emulated machine; reached only on a fault, which then fails in seconds.
constexpr std::chrono::seconds kWakeBound{5};
// A child process gets this long in all (tests/support/ChildProcess.h), so that
// a wait of kWakeBound inside it fails before the child is killed.
constexpr std::chrono::seconds kChildBound = 2 * kWakeBound;

// Whether the suite is built under ThreadSanitizer (g++ and clang say so
// differently).
#if defined(__SANITIZE_THREAD__)
#define KELO_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELO_TEST_THREAD_SANITIZER 1
#endif
#endif
#if !defined(KELO_TEST_THREAD_SANITIZER)
#define KELO_TEST_THREAD_SANITIZER 0
#endif
constexpr bool kThreadSanitizer = KELO_TEST_THREAD_SANITIZER;

// Polls `done` every 10 ms until it holds or kWakeBound has passed, for what
// no future or lock can wait on (an exit handler waiting for other threads).
// Returns whether it held.
template <typename Predicate>
bool PollWithinBound(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kWakeBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

// How long a future that must stay unready is watched.
constexpr std::chrono::milliseconds kStaysUnready{50};

inline bool IsReady(const std::shared_future<kelo::VdrSyncCode>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

inline bool BecomesReady(const std::shared_future<kelo::VdrSyncCode>& future) {
  return future.wait_for(kWakeBound) == std::future_status::ready;
}

inline bool StaysUnready(const std::shared_future<kelo::VdrSyncCode>& future) {
  return future.wait_for(kStaysUnready) == std::future_status::timeout;
}

// What Await returns for a future that did not become ready.
constexpr auto kNoValue = static_cast<kelo::VdrSyncCode>(-1);

// The value of `future`, waiting at most kWakeBound. When it is not ready by
// then, adds a failure that names `what` was awaited (the sync point and the
// value expected) and returns kNoValue.
inline kelo::VdrSyncCode Await(const std::shared_future<kelo::VdrSyncCode>& future,
                               const std::string& what) {
  if (!future.valid()) {
    ADD_FAILURE() << "no shared state to wait on: " << what;
    return kNoValue;
  }
  if (future.wait_for(kWakeBound) != std::future_status::ready) {
    ADD_FAILURE() << "not ready within " << kWakeBound.count() << " s: " << what;
    return kNoValue;
  }
  return future.get();
}

// Runs `call` on another thread and waits for it a bounded time: false when
// it does not return, i.e. blocks on a lock that was left held. The thread is
// then left blocked, with everything it uses leaked.
inline bool ReturnsWithinBound(std::function<void()> call) {
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> done = returned->get_future();
  std::thread([call = std::move(call), returned] {
    call();
    returned->set_value();
  }).detach();
  return done.wait_for(kWakeBound) == std::future_status::ready;
}

// Ends `rounds` sync points of `registry` so that the last handle to each
// promise and the last copy of its future go at the same moment, on two
// threads. Half the rounds set kOk first; in the others the last handle sets
// 2 as it goes. Before it drops the future, its thread checks the value that
// arrives. Returns the rounds whose future saw anything else, or -1 when a
// round did not end within kWakeBound.
inline int RaceTheLastHandleAndTheLastFuture(kelo::SyncManager& registry, int rounds) {
  kelo::SyncManager::PromiseHandle handle;
  kelo::SyncManager::SharedFuture future;
  std::atomic<int> round{0}, released{0}, wrong{0};
  std::atomic<bool> stuck{false};
  // Spins, so that the two drops come as close together as they can, then
  // yields (a machine with fewer cores than threads, valgrind's one at a
  // time); gives up once the other side is stuck or kWakeBound has passed.
  const auto spinUntil = [&stuck](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + kWakeBound;
    for (unsigned spins = 1; !done(); ++spins) {
      if (spins % 128 != 0) continue;
      if (stuck) return false;
      std::this_thread::yield();
      if (std::chrono::steady_clock::now() > deadline) {
        stuck = true;
        return false;
      }
    }
    return true;
  };
  const auto dropOnEachRound = [&](bool dropsHandle) {
    for (int seen = 0; seen < rounds; ++seen) {
      if (!spinUntil([&] { return round.load() != seen; })) return;
      if (dropsHandle) {
        handle.reset();
      } else {
        const auto expected = seen % 2 == 0 ? kelo::VdrSyncCode::kOk : kelo::VdrSyncCode::kTornDown;
        // The other thread's handle may still be there: wait, bounded.
        if (future.wait_for(kWakeBound) != std::future_status::ready || future.get() != expected) {
          ++wrong;
        }
        future = kelo::SyncManager::SharedFuture();
      }
      ++released;
    }
  };
  std::thread handles(dropOnEachRound, true), futures(dropOnEachRound, false);
  for (int r = 0; r < rounds && !stuck; ++r) {
    const auto id = static_cast<std::uint64_t>(r);
    future = registry.getFuture(id).second;
    handle = registry.getPromise(id).second;
    if (r % 2 == 0) handle->set_value(kelo::VdrSyncCode::kOk);
    registry.destoryNode(id);  // the handle and the future here are the last
    ++round;
    spinUntil([&] { return released.load() == 2 * (r + 1); });
  }
  stuck = stuck.load() || released.load() != 2 * rounds;
  handles.join();
  futures.join();
  return stuck ? -1 : wrong.load();
}

// The directory that holds this test executable, with a trailing '/', or ""
// if it cannot be read.
inline std::string ExecutableDirectory() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  const std::string executable(path, static_cast<size_t>(length));
  return executable.substr(0, executable.rfind('/') + 1);
}

// Where the test finds `path`: an absolute path as it is; a relative one in
// the executable's directory or one of `subdirectories` there (where a
// platform tree installs test data and data libraries), else `path` as given.
inline std::string BesideExecutable(const std::string& path,
                                    std::initializer_list<const char*> subdirectories = {""}) {
  if (!path.empty() && path[0] == '/') return path;
  const std::string directory = ExecutableDirectory();
  for (const char* subdirectory : subdirectories) {
    const std::string candidate = directory + subdirectory + path;
    if (!directory.empty() && access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return path;
}

// Prints a measured figure (operations run, sequences checked) and appends it
// to the file named by KELO_FIGURES_FILE, if set, for scripts/test to show.
inline void ReportFigure(const std::string& line) {
  std::printf("%s\n", line.c_str());
  if (const char* path = std::getenv("KELO_FIGURES_FILE")) {
    if (std::FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
  }
}

}  // namespace kelo_test

#endif  // KELO_TESTS_SUPPORT_TESTSUPPORT_H_
