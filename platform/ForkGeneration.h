// ForkGeneration(): which copy of this process's memory the caller runs in,
// as the library's fork handlers count them. The exit release compares it
// (platform/ProcessInstance.h) to tell the process that built a singleton
// from a child of fork that inherited it, and from every descendant of one.
//
// The handlers are registered once, as the library is loaded
// (ForkGeneration.cpp), never inside a singleton's build: bionic holds its
// fork-handler lock while fork runs the handlers, so a handler that calls in
// while another thread builds would wait for the build, and the build for
// that lock.
//
// A child's handlers run in the order they were registered, so a child
// handler of the program's, registered before the library was loaded, runs
// before the library's counter and may build a singleton there. The prepare
// handler, which runs before the fork in the forking process, notes the fork
// for that: a process that finds a fork noted by another process's id is a
// child whose counter has not run yet, and its generation is the one the
// counter will give it. A child given its parent's id (the id 1 of a nested
// namespace, as the parent was of its own) cannot tell so, and counts its
// fork only as the counter runs.
#ifndef KELO_PLATFORM_FORKGENERATION_H_
#define KELO_PLATFORM_FORKGENERATION_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace kelo {
namespace internal {

// The calling process's id, from the kernel: a C library that caches it
// (bionic) may not know of a raw clone.
inline long CurrentProcess() { return syscall(SYS_getpid); }

// Constant-initialised: the exit handlers, and a singleton built before the
// library's own initialisers have run, read them without any one-time
// initialisation.
// Counted up in every child of fork, and inherited from there.
inline std::atomic<unsigned> g_forksCounted{0};
// Forks begun and not yet returned in the parent, and the process that began
// them. In a child, what its parent noted before the fork, until its counter
// runs.
inline std::atomic<unsigned> g_forksUnderWay{0};
inline std::atomic<long> g_forkingProcess{0};

// The count this process's memory has, or will have once its counter runs.
// Only reads: a vfork child, which shares its parent's memory, calls it too.
inline unsigned ForkGeneration() {
  const unsigned counted = g_forksCounted.load(std::memory_order_relaxed);
  if (g_forksUnderWay.load(std::memory_order_acquire) == 0) return counted;
  return g_forkingProcess.load(std::memory_order_relaxed) == CurrentProcess() ? counted
                                                                              : counted + 1;
}

// Whether a fork is under way in this memory: in the forking parent between
// its prepare and parent handlers, or in a child whose counter has not run
// yet (an earlier child handler runs). A child given its parent's id cannot
// tell itself from that parent there, so no exit release runs meanwhile.
inline bool ForkUnderWay() { return g_forksUnderWay.load(std::memory_order_acquire) != 0; }

// Whether the handlers are registered. Where they could not be (no memory),
// no exit release runs. False until the library's initialisers have run.
extern const bool g_forkHandlersRegistered __attribute__((visibility("hidden")));

}  // namespace internal
}  // namespace kelo

#endif  // KELO_PLATFORM_FORKGENERATION_H_
