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
// ended, a descendant can be given its id again, and a descendant in a nested
// pid namespace can be given the same id while the builder lives (the id 1,
// or any id through ns_last_pid). So the builder is told by what it records
// at the build and compares at exit:
//   - the fork generation (ForkGeneration.h): every child of fork, and every
//     descendant of one, differs from the builder, and an instance a child
//     builds itself records the child's own;
//   - the process id, read from the kernel: a child the fork handlers do not
//     see (vfork, _Fork, a raw clone, a fork whose earlier handler exits
//     before ours runs) is made while the builder lives;
//   - the pid namespace (the identity of /proc/self/ns/pid), wherever it can
//     be read both at the build and at exit: a descendant in a nested
//     namespace differs, whatever id it is given;
//   - where the namespace cannot be read at one of the two, whether a parent
//     is visible: a builder that had one keeps one, as it is reparented
//     within its namespace, while a process whose parent is outside its
//     namespace sees none. A builder without one whose namespace could be read
//     at the build but not at exit counts as another process: a descendant
//     that has lost /proc could be any of them.
// What none of them tells apart: a process given the builder's id after the
// builder has ended, made without fork handlers, as was every process between
// it and the builder (a raw clone of a raw clone, say); and, where /proc
// cannot be read at the build or at exit, a descendant made without fork
// handlers in a nested namespace, given the builder's id, that sees a parent
// (or, for a builder without one, that sees none).
// The exit handler is registered at the build even before the library's own
// initialisers have run (a singleton built from an earlier library's
// constructor); it runs only where the fork handlers are registered by the
// time of the exit. Where they could not be registered (no memory), AtExit
// never runs.
//
// Reading /proc/self/ns/pid at exit is a stat system call: a seccomp filter
// that kills the process on it, installed after the build, ends the process
// there.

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

#include "platform/ForkGeneration.h"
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

// The parent's process id, from the kernel: 0 where the parent is outside
// this process's pid namespace.
inline long ParentProcess() { return syscall(SYS_getppid); }

// Which process built an instance, as far as a process that shares its
// memory can tell (see above). Taken without allocating: the exit handlers
// compare it too.
struct ProcessIdentity {
  unsigned forkGeneration = 0;
  long id = 0;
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
    identity.forkGeneration = ForkGeneration();
    identity.id = CurrentProcess();
    identity.parentVisible = ParentProcess() != 0;
    identity.namespaceKnown = ReadNamespace(identity.namespaceDevice, identity.namespaceInode);
    return identity;
  }

  // Whether this process is the one the identity was taken in.
  bool IsThisProcess() const {
    if (ForkGeneration() != forkGeneration || CurrentProcess() != id) return false;
    dev_t device = 0;
    ino_t inode = 0;
    if (namespaceKnown && ReadNamespace(device, inode)) {
      return device == namespaceDevice && inode == namespaceInode;
    }
    if (parentVisible) return ParentProcess() != 0;
    return !namespaceKnown;
  }
};

// AtBuild(instance) runs once, right after the instance is constructed and
// before any caller gets it.
template <typename T, void (*AtBuild)(T&), void (*AtExit)(T&)>
T& ProcessInstance() {
  alignas(T) static unsigned char storage[sizeof(T)];
  // Set once the instance is built and its exit handler registered; written
  // before `built` is published.
  static ProcessIdentity builtIn;
  static std::atomic<T*> built{nullptr};
  static T* const instance = [] {
    T* made = new (&storage) T;
    AtBuild(*made);
    builtIn = ProcessIdentity::OfThisProcess();
    // Should registering the exit handler fail (no memory), what the
    // instance holds simply stays until the process ends.
    (void)std::atexit([] {
      T* released = built.load(std::memory_order_acquire);
      if (released != nullptr && g_forkHandlersRegistered && builtIn.IsThisProcess()) {
        AtExit(*released);
      }
    });
    built.store(made, std::memory_order_release);
    return made;
  }();
  return *instance;
}

}  // namespace internal
}  // namespace kelo

#endif  // KELO_PLATFORM_PROCESSINSTANCE_H_
