// libkelo.so loaded with dlopen and closed with dlclose while consumers still
// wait on its sync points. This executable does not link the library: it
// reaches the registry through dlsym and calls it through the virtual table.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Utils/SyncManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::Describe;

std::shared_future<VdrSyncCode> g_open;
std::shared_future<VdrSyncCode> g_abandoned;
std::atomic<int> g_openSaw{-1};
std::atomic<int> g_abandonedSaw{-1};
std::atomic<bool> g_resident{false};
int g_fd = -1;

void WriteAll(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

// The build's own library, or, as a platform tree packages it, a data library
// beside the test.
std::string LibraryPath() {
  return kelo_test::BesideExecutable(KELO_LIBRARY_PATH, {"", "lib64/", "lib/"});
}

// libkelo.so, loaded, and its registry's accessor; the process ends where
// either cannot be had.
struct LoadedLibrary {
  void* handle;
  SyncManager& (*getInstance)();
};

LoadedLibrary LoadTheLibrary() {
  void* handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) std::abort();
  auto getInstance =
      reinterpret_cast<SyncManager& (*)()>(dlsym(handle, "_ZN4kelo11SyncManager11getInstanceEv"));
  if (getInstance == nullptr) std::abort();
  return {handle, getInstance};
}

void StartWaiter(std::shared_future<VdrSyncCode> future, std::atomic<int>& saw) {
  std::thread([future, &saw] {
    if (kelo_test::BecomesReady(future)) saw = static_cast<int>(future.get());
  }).detach();
}

// Registered before the library is loaded, so it runs after the library's
// exit-time destructors.
void ReportAtExit() {
  kelo_test::PollWithinBound([] { return g_openSaw >= 0 && g_abandonedSaw >= 0; });
  // The last references to the promises' shared state go here.
  g_open = {};
  g_abandoned = {};
  const std::string text = "resident=" + std::to_string(g_resident.load()) +
                           " open=" + std::to_string(g_openSaw.load()) +
                           " abandoned=" + std::to_string(g_abandonedSaw.load());
  WriteAll(g_fd, text);
}

TEST(Unload, dlclose_with_waiting_consumers_releases_them_with_2_and_nothing_crashes) {
  const kelo_test::ChildResult result = kelo_test::RunInChild([](int fd) {
    g_fd = fd;
    std::atexit(ReportAtExit);
    const LoadedLibrary library = LoadTheLibrary();
    SyncManager& registry = library.getInstance();
    g_open = registry.getFuture(1).second;
    registry.getPromise(2);  // taken, and let go at once
    g_abandoned = registry.getFuture(2).second;
    StartWaiter(g_open, g_openSaw);
    StartWaiter(g_abandoned, g_abandonedSaw);
    if (dlclose(library.handle) != 0) std::abort();
    // Handles into the library are still held, so its code must stay mapped.
    void* again = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    g_resident = again != nullptr;
    if (again != nullptr) dlclose(again);
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "resident=1 open=2 abandoned=2") << Describe(result);
}

// A child fork handler registered before libkelo.so is loaded runs before
// the library's own in every child of fork, and may build the child's
// registry there: that registry is the child's, and the child's exit ends its
// sync point.
SyncManager& (*g_getInstance)() = nullptr;
std::shared_future<VdrSyncCode> g_childsOpen;
std::atomic<bool> g_buildInChild{false};

void ReportTheChildsSyncPoint() {
  WriteAll(g_fd, "child's sync point ended=" + std::to_string(kelo_test::IsReady(g_childsOpen)));
  std::_Exit(0);
}

TEST(Unload, a_fork_handler_registered_before_the_library_loads_may_build_the_childs_registry) {
  const kelo_test::ChildResult result = kelo_test::RunInChild([](int fd) {
    g_fd = fd;
    pthread_atfork(nullptr, nullptr, [] {
      if (g_buildInChild) g_childsOpen = g_getInstance().getFuture(1).second;
    });
    g_getInstance = LoadTheLibrary().getInstance;
    // Inherited by the child, and registered before its registry is built:
    // it runs after that registry's release.
    std::atexit(ReportTheChildsSyncPoint);
    g_buildInChild = true;
    const pid_t child = fork();
    if (child == 0) std::exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
    std::_Exit(0);
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "child's sync point ended=1") << Describe(result);
}

// A child given its parent's id (the id 1 of a nested pid namespace, as its
// parent, the builder, is of its own) exits from a child fork handler that was
// registered before libkelo.so was loaded, so before the library's counter has
// run; neither can read /proc. The child must leave the registry it inherited
// as it is: a lock a parent's thread held at the fork would stall its exit.
std::shared_future<VdrSyncCode> g_inherited;
std::atomic<bool> g_exitInTheChild{false};

void ReportTheInherited() {
  WriteAll(g_fd, std::string(getpid() == 1 && g_exitInTheChild ? "child" : "other") +
                     " ended=" + std::to_string(kelo_test::IsReady(g_inherited)) + "; ");
  std::_Exit(0);
}

TEST(Unload,
     a_child_given_its_parents_id_that_exits_in_an_earlier_fork_handler_leaves_the_registry) {
  if (kelo_test::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's runtime does not allow exit from a fork handler";
  }
  const kelo_test::ChildResult result = kelo_test::RunInChild([](int fd) {
    g_fd = fd;
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      WriteAll(fd, std::string("skipped: no namespaces: ") + strerror(errno));
      std::_Exit(0);
    }
    const pid_t builder = fork();  // the id 1 of the new namespace
    if (builder != 0) {
      if (builder > 0) waitpid(builder, nullptr, 0);
      std::_Exit(0);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0) {
      WriteAll(fd, std::string("skipped: /proc not left: ") + strerror(errno));
      std::_Exit(0);
    }
    pthread_atfork(nullptr, nullptr, [] {
      if (g_exitInTheChild) std::exit(0);
    });
    SyncManager& (*getInstance)() = LoadTheLibrary().getInstance;
    std::atexit(ReportTheInherited);  // before the registry: runs after its release
    g_inherited = getInstance().getFuture(1).second;
    if (unshare(CLONE_NEWPID) != 0) std::_Exit(0);
    g_exitInTheChild = true;
    const pid_t child = fork();
    if (child > 0) waitpid(child, nullptr, 0);
    std::_Exit(0);
  });
  if (result.output.rfind("skipped: ", 0) == 0) GTEST_SKIP() << result.output;
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "child ended=0; ") << Describe(result);
}

}  // namespace
