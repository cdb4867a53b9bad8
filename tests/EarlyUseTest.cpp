// A registry built before libkelo.so's own initialisers have run, as one
// built from the constructor of a library initialised ahead of it would be.
// An executable's preinit functions run before any library's initialisers;
// this one opens a sync point there. The registry is still released at this
// process's exit: an exit handler registered before it was built, and so run
// after its release, fails the process if that sync point is still open.
// That handler belongs to no object: one registered by a library's
// initialiser or a preinit function with its object's handle runs as that
// object's finalisers do (glibc), the executable's before libkelo.so's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/Utils/SyncManager.h"
#include "tests/support/TestSupport.h"

extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dso);

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;

// Constant-initialised: this executable's own initialisers run after the
// preinit function, and would overwrite a future it set.
std::shared_future<VdrSyncCode>* g_early = nullptr;
bool g_openAtMain = false;

void FailIfStillOpen(void*) {
  if (g_early == nullptr || !kelo_test::IsReady(*g_early) ||
      g_early->get() != VdrSyncCode::kTornDown) {
    std::fprintf(stderr,
                 "the sync point opened before libkelo.so's initialisers was not ended at exit\n");
    std::fflush(stderr);
    _exit(1);
  }
}

void OpenBeforeTheLibrary() {
  __cxa_atexit(FailIfStillOpen, nullptr, nullptr);
  g_early = new std::shared_future<VdrSyncCode>(SyncManager::getInstance().getFuture(1).second);
  g_openAtMain = !kelo_test::IsReady(*g_early);
}

__attribute__((section(".preinit_array"),
               used)) void (*const g_openBeforeTheLibrary)() = OpenBeforeTheLibrary;

TEST(EarlyUse, a_registry_built_before_the_library_initialised_works_and_is_released_at_exit) {
  ASSERT_NE(g_early, nullptr) << "the preinit function did not run";
  EXPECT_TRUE(g_openAtMain);
  EXPECT_EQ(SyncManager::getInstance().dump(), "size:1,content:(1 0)");
  EXPECT_FALSE(kelo_test::IsReady(*g_early));
}

}  // namespace
