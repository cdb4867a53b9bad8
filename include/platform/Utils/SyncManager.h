// kelo::SyncManager: a process-wide registry of one-shot sync points.
//
// A sync point, named by a 64-bit id, is one promise of a VdrSyncCode for one producer and one
// shared future for any number of consumers. Either side may call first; whoever owns the id
// ends it.
//
//   auto& registry = kelo::SyncManager::getInstance();
//   auto future = registry.getFuture(42).second;      // consumer
//   auto [taken, promise] = registry.getPromise(42);  // producer
//   if (taken) promise->set_value(kelo::VdrSyncCode::kOk);
//   kelo::VdrSyncCode code = future.get();            // kOk
//   registry.destoryNode(42);                         // owner, once it is over
//
// An id is absent, open (getFuture made its entry) or taken (getPromise handed its promise out).
// Ending it makes it absent again: waiters of an open one get 2 (kTornDown); waiters of a taken
// one get the producer's value, or 2 when the producer's last handle goes without one.
//
// Guarantees:
//   - A promise kept in its handle is never broken.
//   - destoryNode and destoryAll log each decision to the Android log (tag "PerfSyncManager") and
//     the diagnostics sink before its waiters wake.
//   - A call fails only as its comment says, and then changes nothing (a lock that fails: below).
//   - Handles and futures stay valid after their entry is gone, on any thread.
#ifndef KELO_PLATFORM_UTILS_SYNCMANAGER_H_
#define KELO_PLATFORM_UTILS_SYNCMANAGER_H_

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/KeloExport.h"
#include "platform/ThreadAnnotations.h"

namespace kelo {
class SyncManager;
namespace internal {
struct ProcessRegistry;

// Only the registry can make one.
class RegistryEntry {
  RegistryEntry() noexcept {}
  friend class kelo::SyncManager;
};
}  // namespace internal

// The code a sync point delivers. Producers set any value; the registry itself sets only kTornDown.
enum class VdrSyncCode : int {
  kOk = 0,
  kFailed = 1,
  kTornDown = 2,
};

// One registry entry; `fetch` is set once getPromise has handed `promise` out.
struct KELO_EXPORT PromiseNode {
  PromiseNode();
  // The registry's own entries. Not exported.
  __attribute__((visibility("hidden"))) explicit PromiseNode(internal::RegistryEntry);

  std::shared_ptr<std::promise<VdrSyncCode>> promise;
  std::shared_future<VdrSyncCode> sharedF;
  bool fetch;
};

class KELO_EXPORT SyncManager {
 public:
  using PromiseHandle = std::shared_ptr<std::promise<VdrSyncCode>>;
  using SharedFuture = std::shared_future<VdrSyncCode>;

  // getInstance()
  //
  // The process's registry, built on the first call (thread-safe) and never destroyed; it alone is
  // in the system trace (docs/tracing.md). Takes no lock of the library's.
  static SyncManager& getInstance();

  // An empty registry of the caller's own, not traced and not closed at exit.
  SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Ends each entry left as destoryNode would, unlogged. Takes no lock: no call may overlap it.
  virtual ~SyncManager();

  // getPromise()
  //
  // The promise of `id`: (true, handle) the first time, making a taken entry if there is none;
  // then (false, empty) while that entry lives, and always once the process registry is closed at
  // exit. Takes m_mutex. Fails with std::bad_alloc.
  //   - Set at most one value.
  //   - Keep the promise in its handle: moved out, it breaks if dropped unset, and the process
  //     ends if it is unset when the last handle goes.
  //   - Never assign or swap a promise into *handle: consumers see a broken promise.
  virtual std::pair<bool, PromiseHandle> getPromise(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // getFuture()
  //
  // Always (true, a copy of the future of `id`), making an open entry if there is none. Once the
  // process registry is closed at exit, an id without an entry gets a future holding 2. Takes
  // m_mutex. Fails with std::bad_alloc.
  virtual std::pair<bool, SharedFuture> getFuture(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // destoryNode()
  //
  // Ends the sync point `id` and erases its entry. Each log gets one message, after its prefix:
  //   "destory <id> sharedF fetch false"    open: its waiters get 2; no entry: the message alone
  //   "destory <id> sharedF fetch true"     taken: left to its producer
  //   "destory <id> sharedF(invalidState)"  an entry without a future (the registry makes none)
  // Takes m_mutex.
  virtual void destoryNode(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // show()
  //
  // "empty", or "size:N,content:" then "(id fetch)" per entry in map order, fetch 1 or 0, e.g.
  // "size:2,content:(17 1)(5 0)". Takes no lock, so it races with other calls: use dump(). Fails
  // with std::bad_alloc.
  //   - destoryAll and dump call it under m_mutex: there, an override calling any call that takes
  //     m_mutex never returns.
  virtual std::string show();

  // destoryAll()
  //
  // If there are entries, logs "debugshow:<show()>" (show() runs once per log; the Android log
  // keeps 1023 bytes, prefix included), then ends each as destoryNode does, in map order. Takes
  // m_mutex. Fails with std::bad_alloc, before any change.
  virtual void destoryAll() KELO_EXCLUDES(m_mutex);

  // dump()
  //
  // show() under m_mutex, consistent with concurrent calls. Not virtual. Fails with std::bad_alloc.
  std::string dump() KELO_EXCLUDES(m_mutex);

 private:
  std::string showLocked() KELO_REQUIRES(m_mutex) { return show(); }

  // destoryNode's decision and line for `id`, without erasing its entry.
  void removeOneNode(std::uint64_t id) KELO_REQUIRES(m_mutex);

  // Ends the process registry's sync points at exit.
  friend struct internal::ProcessRegistry;

  std::mutex m_mutex;
  std::unordered_map<std::uint64_t, PromiseNode> m_nodeMap KELO_GUARDED_BY(m_mutex);
};

}  // namespace kelo

// Process life (both singletons; docs/process-life.md has every case)
// ------------
// Exit. Nothing is destroyed, so calls stay safe. In the process that built them, exit handlers
// end the registry's sync points as destoryNode would, but unlogged and keeping the entries, close
// it to new ones and drop the agency, each giving up after 50 ms without its lock. They run after
// static objects built later are destroyed: a destructor joining a waiter of an open sync point
// may wait for good.
//
// Fork. No child or descendant runs them (two narrow cases aside), nor does a process while
// another of its threads is inside fork. In a child, a call needing a lock that a parent's thread
// held at the fork hangs.
//
// exit() from a signal handler. A handler whose lock the interrupted thread holds gives up; over
// libc++, one needing a promise's state lock held by the interrupted code hangs.
//
// Unloading. Linked -z nodelete: dlclose changes nothing.
//
// Values set at thread exit. If the last handle goes before that thread ends, the process ends.
//
// A lock that fails. std::system_error, the registry lock released; in a destructor,
// std::terminate.

#endif  // KELO_PLATFORM_UTILS_SYNCMANAGER_H_
