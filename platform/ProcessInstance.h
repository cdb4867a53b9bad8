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
// builder is told by three things, each taken at the build and again at exit:
//   - the fork generation: a fork handler, registered before the exit
//     handler, counts the forks this process's memory has gone through, so
//     a child of fork and every descendant of it differs (and an instance a
//     child builds itself records the child's own generation);
//   - the process id, read from the kernel: a child the fork handler does not
//     see (vfork, _Fork, a raw clone, a fork whose earlier handler exits
//     before ours runs) is made while the builder lives;
//   - whether the parent is visible: such a child in a pid namespace of its
//     own, as its id 1, has no parent it can see, while a builder that had
//     one keeps one; and for a builder without one (a namespace's first
//     process), the namespace itself (the identity of /proc/self/ns/pid,
//     where /proc can be read at the build).
// What none of them tells apart: a process given the builder's id after the
// builder has ended, made without fork handlers, as was every process between
// it and the builder (a raw clone of a raw clone, say); and, for a builder
// that is a namespace's first process and could not read /proc at the build,
// a child made without fork handlers in a nested namespace.
// Where the fork handler could not be registered (no memory), AtExit never
// runs.

// AtExit takes its lock only through LockWithinExitBound, which gives up
// after kExitLockBound (an exit called from a signal handler on a thread that
// holds the lock, or one that another thread holds for longer); AtExit then
// leaves everything as it is. Nothing is destroyed either way, so later calls
// stay safe.
#ifndef KELO_PLATFORM_PROCESSINSTANCE_H_
#define KELO_PLATFORM_PROCESSINSTANCE_H_

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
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

// Counted up in every child of fork by the fork handler below, and inherited
// from there. Constant-initialised: the exit handlers read it without any
// one-time initialisation.
inline std::atomic<unsigned> g_forkGeneration{0};

inline void CountFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Whether CountFork is registered as a fork handler. It is registered as the
// library is loaded (platform/monitor/DfxMonitorAgency.cpp), never inside a
// singleton's build: bionic holds its fork-handler lock while fork runs the
// handlers, so a handler that calls in while another thread builds would wait
// for the build, and the build for that lock.
extern const bool g_forksCounted __attribute__((visibility("hidden")));

// The parent's process id, from the kernel: 0 where the parent is outside
// this process's pid namespace.
inline long ParentProcess() { return syscall(SYS_getppid); }

// Which process built an instance, as far as a process that shares its
// memory can tell (see above). Taken without allocating: the exit handlers
// compare it too.
struct ProcessIdentity {
  unsigned forkGeneration = 0;
  long id = 0;
  // A builder whose parent it can see keeps one, as it is reparented within
  // its namespace; a child in a namespace of its own never has one. Only a
  // builder without one (a namespace's first process) needs the namespace.
  bool parentVisible = false;
  bool namespaceKnown = false;
  dev_t namespaceDevice = 0;
  ino_t namespaceInode = 0;

  static bool ReadNamespace(dev_t& device, ino_t& inode) {
    struct stat pidNamespace {};
    if (stat("/proc/self/ns/pid", &pidNamespace) != 0) return false;
    device = pidNamespace.st_dev;
    inode = pidNamespace.st_ino;
    return true;
  }

  static ProcessIdentity OfThisProcess() {
    ProcessIdentity identity;
    identity.forkGeneration = g_forkGeneration.load(std::memory_order_relaxed);
    identity.id = CurrentProcess();
    identity.parentVisible = ParentProcess() != 0;
    if (!identity.parentVisible) {
      identity.namespaceKnown = ReadNamespace(identity.namespaceDevice, identity.namespaceInode);
    }
    return identity;
  }

  // Whether this process is the one the identity was taken in. Where the
  // builder had no visible parent and its namespace could be read, a
  // namespace that can no longer be read counts as another process; where it
  // could not be read, the id decides.
  bool IsThisProcess() const {
    if (g_forkGeneration.load(std::memory_order_relaxed) != forkGeneration ||
        CurrentProcess() != id) {
      return false;
    }
    if (parentVisible) return ParentProcess() != 0;
    if (!namespaceKnown) return true;
    dev_t device = 0;
    ino_t inode = 0;
    return ReadNamespace(device, inode) && device == namespaceDevice && inode == namespaceInode;
  }
};

template <typename T, void (*AtExit)(T&)>
T& ProcessInstance() {
  alignas(T) static unsigned char storage[sizeof(T)];
  // Set once the instance is built and its exit handler registered; written
  // before `built` is published.
  static ProcessIdentity builtIn;
  static std::atomic<T*> built{nullptr};
  static T* const instance = [] {
    T* made = new (&storage) T;
    // Should registering either handler have failed (no memory), what the
    // instance holds simply stays until the process ends.
    if (!g_forksCounted) return made;
    builtIn = ProcessIdentity::OfThisProcess();
    (void)std::atexit([] {
      T* released = built.load(std::memory_order_acquire);
      if (released != nullptr && builtIn.IsThisProcess()) AtExit(*released);
    });
    built.store(made, std::memory_order_release);
    return made;
  }();
  return *instance;
}

}  // namespace internal
}  // namespace kelo

#endif  // KELO_PLATFORM_PROCESSINSTANCE_H_
