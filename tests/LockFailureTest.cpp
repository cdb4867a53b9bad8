// A mutex lock that fails inside destoryAll. POSIX fails pthread_mutex_lock
// on a default mutex only on misuse, so the library takes its locks never to
// fail; this checks what SyncManager.h says happens should one fail all the
// same. This executable defines pthread_mutex_lock ahead of the C library's,
// so that the n-th lock taken on the calling thread fails with EINVAL, and
// fails each lock destoryAll takes in turn, each in a child process of its
// own (a failure inside a destructor ends the process).
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <system_error>

#include "platform/Utils/SyncManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"

namespace {

// Armed for one thread: the lock numbered g_failAt (1-based) that it takes
// after arming fails. Plain atomics, no thread_local: where thread_local is
// emulated (Android before API 29), reading one takes a mutex, which would
// come back here.
std::atomic<int> g_failAt{0};
std::atomic<int> g_locks{0};
pthread_t g_armedThread;  // written before g_failAt is armed

using LockFunction = int (*)(pthread_mutex_t*);
std::atomic<LockFunction> g_realLock{nullptr};

void Arm(int n) {
  g_armedThread = pthread_self();
  g_locks = 0;
  g_failAt.store(n, std::memory_order_release);
}

// Disarms; returns whether the armed lock came.
bool Disarm() { return g_failAt.exchange(0) == 0; }

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  LockFunction real = g_realLock.load(std::memory_order_relaxed);
  if (real == nullptr) {
    real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_realLock.store(real, std::memory_order_relaxed);
  }
  const int failAt = g_failAt.load(std::memory_order_acquire);
  if (failAt > 0 && pthread_equal(pthread_self(), g_armedThread) && ++g_locks == failAt) {
    g_failAt = 0;
    return EINVAL;
  }
  return real(mutex);
}

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::IsReady;

void WriteAll(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

// One child: destoryAll over two open entries (5, 6) and a taken one (7)
// with the n-th lock failing. Reports "complete" when no n-th lock came, else
// what the caller found: whether std::system_error reached it, which open
// entries were ended (their consumers woke with 2) and what the dump still
// shows; then what a second destoryAll left.
std::string RunWithLockFailing(int n) {
  const kelo_test::ChildResult result = kelo_test::RunInChild([n](int fd) {
    SyncManager registry;
    const auto open5 = registry.getFuture(5).second;
    const auto open6 = registry.getFuture(6).second;
    const auto producer = registry.getPromise(7).second;
    kelo_test::SinkCapture quiet;
    bool caught = false;
    Arm(n);
    try {
      registry.destoryAll();
    } catch (const std::system_error&) {
      caught = true;
    }
    if (!Disarm()) {
      WriteAll(fd, "complete");
      return;
    }
    std::string left;
    if (!kelo_test::ReturnsWithinBound([&] { left = registry.dump(); })) {
      WriteAll(fd, "lock left held");
      return;
    }
    auto ended = [](const std::shared_future<VdrSyncCode>& future) {
      return std::to_string(IsReady(future) && future.get() == VdrSyncCode::kTornDown);
    };
    std::string report = "caught=" + std::to_string(caught) + " ended5=" + ended(open5) +
                         " ended6=" + ended(open6) + " left=" + left;
    registry.destoryAll();
    WriteAll(fd, report + " then=" + registry.dump() + " ended5=" + ended(open5) +
                     " ended6=" + ended(open6));
  });
  if (result.exited && result.exitCode == 0) return result.output;
  return result.signal == SIGABRT ? "ended the process" : kelo_test::Describe(result);
}

// What the caller finds when a lock fails part-way: every entry before the
// failure ended (erased, its consumers woken with 2), every entry after it
// whole, the lock released, and a second destoryAll ends the rest. Or the
// failure came inside a destructor (an erased entry's last handle going) and
// ended the process, in every build of the library, with or without C++
// exceptions: never the lock left held.
TEST(LockFailure, destory_all_failing_part_way_has_ended_the_entries_before_the_failure) {
  const std::regex reached(
      R"(caught=([01]) ended5=([01]) ended6=([01]) left=(.+) then=empty ended5=1 ended6=1)");
  int partWay = 0, inDestructor = 0, ignored = 0, n = 1;
  for (;; ++n) {
    SCOPED_TRACE("lock " + std::to_string(n) + " failing");
    const std::string outcome = RunWithLockFailing(n);
    if (outcome == "complete") break;
    if (outcome == "ended the process") {
      ++inDestructor;
      continue;
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_match(outcome, match, reached)) << outcome;
    const std::string left = match[4];
    if (match[1] == "0") {
      // A lock whose failure its caller ignores (bionic's stdio, under a
      // sink): the call completed.
      EXPECT_EQ(outcome, "caught=0 ended5=1 ended6=1 left=empty then=empty ended5=1 ended6=1");
      ++ignored;
      continue;
    }
    EXPECT_EQ(match[2] == "1", left.find("(5 0)") == std::string::npos) << outcome;
    EXPECT_EQ(match[3] == "1", left.find("(6 0)") == std::string::npos) << outcome;
    partWay += left != "empty" && left.rfind("size:3,", 0) != 0;
  }
  kelo_test::ReportFigure("lock failure: destoryAll, each of " + std::to_string(n - 1) +
                          " locks failed in turn: " + std::to_string(partWay) +
                          " part-way, reaching the caller; " + std::to_string(inDestructor) +
                          " inside a destructor; " + std::to_string(ignored) +
                          " ignored where they failed");
}

}  // namespace
