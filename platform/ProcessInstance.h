// ProcessInstance<T, AtBuild, AtExit>(): the process's one instance of T, for
// the library's singletons. What callers may rely on is stated in "Process
// life" at the end of include/platform/Utils/SyncManager.h, and in full in
// docs/process-life.md; this says why the mechanism is as it is.
//
// Never destroyed, since threads may call in while the process exits, even
// after every exit handler has run. AtExit, registered as the instance is
// built, lets go of what it holds instead and leaves it working.
//
// The exit handler finds the instance through a pointer published after the
// build, not through the one-time initialisation, which an exit() from a
// signal handler that interrupted it would re-enter (the C++ runtime aborts).
//
// Why the builder is told apart, and by what. In another process sharing the
// instance's memory (a child of fork, vfork, _Fork or clone), a lock may have
// been held at the fork by a thread that does not exist there, and a vfork
// child must not change its parent's memory. A process id alone does not
// tell: a descendant can be given the builder's id once it has ended, or in a
// nested pid namespace while it lives. So the build records, and the exit
// compares:
//   - the fork generation (ForkGeneration.h), which differs in every child of
//     fork and its descendants;
//   - the process id from the kernel, which differs in a child the fork
//     handlers do not see while the builder lives (bionic caches the id);
//   - the pid namespace, which differs in a nested one whatever the id, read
//     only where it can be, since a process may lose /proc (unmounted,
//     chrooted, filtered) and the real builder must still release;
//   - failing that, whether a parent is visible: a builder keeps one as it is
//     reparented within its namespace, and a process whose parent is outside
//     it sees none. A builder without one that can no longer read its
//     namespace cannot tell itself from a descendant that lost /proc, and
//     takes itself for one: leaving a release undone is safe, running one
//     in another process is not.
// No release runs while a fork is under way in the process's memory: a child
// whose counter has not run yet (an earlier child handler exits) and that was
// given its parent's id would take itself for the parent, and a lock held at
// the fork could stall its exit; the parent racing its own fork skips a
// release rather than risk it.
// The exit handler is registered even for an instance built before the
// library's initialisers ran, and checks at exit that the fork handlers were
// registered by then: before that, the generation counts nothing.
//
// Each AtExit takes its lock only through LockWithinExitBound: a lock held by
// another thread for longer, or by the exiting thread itself, must not stall
// the exit, and nothing is destroyed either way.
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
    if (ForkUnderWay() || ForkGeneration() != forkGeneration || CurrentProcess() != id) {
      return false;
    }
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
