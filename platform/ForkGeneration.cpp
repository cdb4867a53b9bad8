#include "platform/ForkGeneration.h"

#include <pthread.h>

namespace kelo {
namespace internal {
namespace {

// Counts this child's fork; nothing is under way in it from then on.
void CountFork() {
  g_forksCounted.fetch_add(1, std::memory_order_relaxed);
  g_forksUnderWay.store(0, std::memory_order_relaxed);
}

// In a child whose counter has not run yet, counts its fork first: a child
// handler registered before the library's may fork again.
void CountPendingFork() {
  if (ForkGeneration() != g_forksCounted.load(std::memory_order_relaxed)) CountFork();
}

void BeforeFork() {
  CountPendingFork();
  g_forkingProcess.store(CurrentProcess(), std::memory_order_relaxed);
  g_forksUnderWay.fetch_add(1, std::memory_order_release);
}

void AfterForkInParent() { g_forksUnderWay.fetch_sub(1, std::memory_order_relaxed); }

// Counts whatever the pid says: a child given its parent's id (the id 1 of a
// nested namespace) would otherwise take itself for the parent. Only a fork
// counted already, by a fork begun from an earlier child handler, has left
// nothing under way.
void AfterForkInChild() {
  if (ForkUnderWay()) CountFork();
}

}  // namespace

const bool g_forkHandlersRegistered =
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;

}  // namespace internal
}  // namespace kelo
