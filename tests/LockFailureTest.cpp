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

#include <regex>
#include <string>
#include <system_error>

#include "platform/Utils/SyncManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"

namespace {

// Armed per thread, as the allocation-failure test's operator new is.
thread_local int t_failAt = 0;
thread_local int t_locks = 0;

using LockFunction = int (*)(pthread_mutex_t*);
LockFunction g_realLock = nullptr;

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  // Resolved on first use without a lock of its own: a lock here would come
  // back to this function.
  if (g_realLock == nullptr) {
    g_realLock = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  }
  if (t_failAt > 0 && ++t_locks == t_failAt) {
    t_failAt = 0;
    return EINVAL;
  }
  return g_realLock(mutex);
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
    t_locks = 0;
    t_failAt = n;
    try {
      registry.destoryAll();
    } catch (const std::system_error&) {
      caught = true;
    }
    const bool reached = t_failAt == 0;
    t_failAt = 0;
    if (!reached) {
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
// ended the process; in a build of the library without C++ exceptions that
// may instead leave the lock held.
TEST(LockFailure, destory_all_failing_part_way_has_ended_the_entries_before_the_failure) {
  const std::regex reached(
      R"(caught=1 ended5=([01]) ended6=([01]) left=(.+) then=empty ended5=1 ended6=1)");
  int partWay = 0, inDestructor = 0, n = 1;
  for (;; ++n) {
    SCOPED_TRACE("lock " + std::to_string(n) + " failing");
    const std::string outcome = RunWithLockFailing(n);
    if (outcome == "complete") break;
    const bool noExceptions = KELO_LIBRARY_NO_EXCEPTIONS;
    if (outcome == "ended the process" || (noExceptions && outcome == "lock left held")) {
      ++inDestructor;
      continue;
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_match(outcome, match, reached)) << outcome;
    const std::string left = match[3];
    EXPECT_EQ(match[1] == "1", left.find("(5 0)") == std::string::npos) << outcome;
    EXPECT_EQ(match[2] == "1", left.find("(6 0)") == std::string::npos) << outcome;
    partWay += left != "empty" && left.rfind("size:3,", 0) != 0;
  }
  kelo_test::ReportFigure("lock failure: destoryAll, each of " + std::to_string(n - 1) +
                          " locks failed in turn: " + std::to_string(partWay) +
                          " part-way, reaching the caller; " + std::to_string(inDestructor) +
                          " inside a destructor");
}

}  // namespace
