// ProcessInstance<T, AtExit>(): the process's one instance of T, for the
// library's singletons.
//
// Built on the first call (thread-safe one-time initialisation) and never
// destroyed: threads may still call into it while the process exits, even
// after every exit handler has run, and must not find a destroyed object.
// Instead, AtExit(instance) runs at exit, registered when the instance is
// built, as a function-local static's destructor would be; it lets go of what
// the instance holds and leaves it working. Private to the library.
//
// The process's exit never waits for the library:
//   - In a process forked after the instance was built, AtExit does not run:
//     a lock of the instance's, or a promise's state lock, may have been held
//     at the fork by a thread that does not exist in the child, and would
//     never be released. What the instance holds stays as it is.
//   - AtExit takes its lock only through LockWithinExitBound, which gives up
//     after kExitLockBound (an exit called from a signal handler on a thread
//     that holds the lock, or one that another thread holds for longer);
//     AtExit then leaves everything as it is. Nothing is destroyed either
//     way, so later calls stay safe.
#ifndef KELO_PLATFORM_PROCESSINSTANCE_H_
#define KELO_PLATFORM_PROCESSINSTANCE_H_

#include <pthread.h>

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

template <typename T, void (*AtExit)(T&)>
T& ProcessInstance() {
  alignas(T) static unsigned char storage[sizeof(T)];
  // Set in the child of every fork after the instance is built, and when that
  // cannot be watched for.
  static std::atomic<bool> forkedSinceBuilt{false};
  static T* const instance = [] {
    T* made = new (&storage) T;
    if (pthread_atfork(nullptr, nullptr, [] { forkedSinceBuilt.store(true); }) != 0) {
      forkedSinceBuilt.store(true);
    }
    // Should registering fail (no memory), what the instance holds simply
    // stays until the process ends.
    (void)std::atexit([] {
      if (!forkedSinceBuilt.load()) AtExit(ProcessInstance<T, AtExit>());
    });
    return made;
  }();
  return *instance;
}

}  // namespace internal
}  // namespace kelo

#endif  // KELO_PLATFORM_PROCESSINSTANCE_H_
