// ProcessInstance<T, AtExit>(): the process's one instance of T, for the
// library's singletons. What callers see of it is stated once, in "Process
// life" at the end of include/platform/Utils/SyncManager.h; this is the
// mechanism.
//
// Built on the first call (thread-safe one-time initialisation) and never
// destroyed: threads may still call into it while the process exits, even
// after every exit handler has run, and must not find a destroyed object.
// Instead, AtExit(instance) runs at exit, registered when the instance is
// built, as a function-local static's destructor would be; it lets go of what
// the instance holds and leaves it working.
//
// The exit handler reaches the instance through a pointer published once the
// instance is built and the handler registered, never through the one-time
// initialisation: an exit() from a signal handler that interrupted that
// initialisation on its own thread would re-enter it (and the C++ runtime
// aborts on that). An exit in that window releases nothing.
//
// AtExit runs only in the process that built the instance. In any other
// process sharing the instance's memory, a child of fork, vfork, _Fork or
// clone, a lock of the instance's, or a promise's state lock, may have been
// held at the fork by a thread that does not exist there and would never be
// released; a vfork child shares the parent's memory and must not change it.
// A process id alone does not tell the builder apart: once the builder has
// ended, a descendant can be given its id again, and a child in a new pid
// namespace can have the id 1 that a container's first process had. So the
// instance registers, before its exit handler, a fork handler that marks
// every child of fork as forked (the mark is inherited by its own children),
// and AtExit runs only where that mark is clear and the process id, read
// from the kernel, is the one at the build. Children the handler does not
// see (vfork, _Fork, a raw clone, or a fork whose earlier handler exits before
// ours runs) are made while their parent lives, so their id differs from it.
// Where the fork handler cannot be registered (no memory), AtExit never runs.
//
// AtExit takes its lock only through LockWithinExitBound, which gives up
// after kExitLockBound (an exit called from a signal handler on a thread that
// holds the lock, or one that another thread holds for longer); AtExit then
// leaves everything as it is. Nothing is destroyed either way, so later calls
// stay safe.
#ifndef KELO_PLATFORM_PROCESSINSTANCE_H_
#define KELO_PLATFORM_PROCESSINSTANCE_H_

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "platform/ThreadAnnotations.h"

namespace kelo {
namespace internal {

// How long an exit release waits for its lock.
constexpr std::chrono::milliseconds kExitLockBound{50};

// Takes `mutex` if it can within kExitLockBound; returns whether it holds it.
// Unchecked by the analysis, which cannot follow a lock taken in a loop.
inline bool LockWithinExitBound(std::mutex& mutex) KELO_TRY_ACQUIRE(true, mutex);
inline bool LockWithinExitBound(std::mutex& mutex) KELO_NO_THREAD_SAFETY_ANALYSIS {
  const auto deadline = std::chrono::steady_clock::now() + kExitLockBound;
  while (!mutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// The calling process's id, from the kernel: a C library that caches it
// (bionic) may not know of a raw clone.
inline long CurrentProcess() { return syscall(SYS_getpid); }

// Set in every child of fork by the fork handler that ProcessInstance
// registers, and inherited from there. Constant-initialised: the exit
// handlers read it without any one-time initialisation.
inline std::atomic<bool> g_forkedChild{false};

inline void MarkForkedChild() { g_forkedChild.store(true, std::memory_order_relaxed); }

// Whether this is the process that built an instance at `builtIn`.
inline bool IsBuilder(long builtIn) {
  return !g_forkedChild.load(std::memory_order_relaxed) && CurrentProcess() == builtIn;
}

template <typename T, void (*AtExit)(T&)>
T& ProcessInstance() {
  alignas(T) static unsigned char storage[sizeof(T)];
  // Set once the instance is built and its exit handler registered; written
  // before `built` is published.
  static long builtIn = 0;
  static std::atomic<T*> built{nullptr};
  static T* const instance = [] {
    T* made = new (&storage) T;
    builtIn = CurrentProcess();
    // Should registering fail (no memory), what the instance holds simply
    // stays until the process ends.
    if (pthread_atfork(nullptr, nullptr, MarkForkedChild) != 0) return made;
    (void)std::atexit([] {
      T* released = built.load(std::memory_order_acquire);
      if (released != nullptr && IsBuilder(builtIn)) AtExit(*released);
    });
    built.store(made, std::memory_order_release);
    return made;
  }();
  return *instance;
}

}  // namespace internal
}  // namespace kelo

#endif  // KELO_PLATFORM_PROCESSINSTANCE_H_
