// kelo::SyncManager: a registry of one-shot sync points; getInstance() gives the process's own.
//
// A sync point, named by a 64-bit id, is a promise of a VdrSyncCode for one producer and a shared
// future for any number of consumers. Either side may come first; the id's owner ends it.
//
//   auto& registry = kelo::SyncManager::getInstance();
//   auto future = registry.getFuture(42).second;      // consumer
//   auto [taken, promise] = registry.getPromise(42);  // producer
//   if (taken) promise->set_value(kelo::VdrSyncCode::kOk);
//   kelo::VdrSyncCode code = future.get();            // kOk
//   registry.destoryNode(42);                         // owner, once it is over
//
// An id is absent, open (its future was asked for) or taken (its promise was handed out). Ending
// it (destoryNode, destoryAll) makes it absent, and the next call on the id starts a new sync
// point. Once ended, an open id's waiters get 2 (kTornDown); a taken id's get the producer's
// value, or 2 if the last handle to its promise goes before one is set.
//
// Guarantees:
//   - A promise kept in its handle is never broken.
//   - destoryNode and destoryAll log each id's line to the Android log (tag "PerfSyncManager") and
//     the diagnostics sink (TAVU_AddData) before freeing any of its waiters.
//   - A call throws only what its comment names, having changed nothing; a failing lock is the
//     exception (Process life, below).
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
  // The process's registry: built on the first call (thread-safe), never destroyed, and the only
  // one in the system trace (docs/tracing.md). Takes no lock of the library's.
  static SyncManager& getInstance();

  // An empty registry of the caller's own, not traced and not closed at exit.
  SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Ends each remaining entry as destoryNode does, without logging. Takes no lock, so no other
  // call may run during it.
  virtual ~SyncManager();

  // getPromise()
  //
  // (true, handle) on the first getPromise for `id`, making a taken entry if there is none; (false,
  // empty) on later ones while that entry lives, and on every call once the process registry is
  // closed at exit. Takes m_mutex. Fails with std::bad_alloc.
  //   - Set at most one value.
  //   - Never move the promise out of *handle: moved out, it breaks if dropped unset; if unset as
  //     the last handle goes, std::terminate.
  //   - Never assign or swap a promise into *handle: consumers keep the old one's future (broken if
  //     it is destroyed unset), and a swap may abort the process.
  virtual std::pair<bool, PromiseHandle> getPromise(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // getFuture()
  //
  // (true, a copy of the future of `id`), making an open entry if there is none; the flag is always
  // true. Once the process registry is closed at exit, an id without an entry gets a future
  // holding 2. Takes m_mutex. Fails with std::bad_alloc.
  virtual std::pair<bool, SharedFuture> getFuture(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // destoryNode()
  //
  // Ends the sync point `id` and erases its entry. Logs one of these, after a prefix ending in
  // "file:line" and two spaces:
  //   "destory <id> sharedF fetch false"    open (waiters get 2), or no entry (only logged)
  //   "destory <id> sharedF fetch true"     taken: its waiters get what the producer leaves
  //   "destory <id> sharedF(invalidState)"  an entry without a future: never, in this registry
  // Takes m_mutex.
  virtual void destoryNode(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // show()
  //
  // "empty", or "size:N,content:" then "(id fetch)" per entry in map order, fetch 1 or 0, e.g.
  // "size:2,content:(17 1)(5 0)". Takes no lock, so a direct call races with the others: use
  // dump(). Fails with std::bad_alloc.
  //   - destoryAll and dump call it holding m_mutex: an override that calls anything taking
  //     m_mutex deadlocks.
  virtual std::string show();

  // destoryAll()
  //
  // If there are entries, logs "debugshow:" and show()'s text (show() runs once per sink; the
  // Android log cuts the line, its prefix included, at 1023 bytes), then ends each as destoryNode
  // does, in map order. Takes m_mutex. Fails with std::bad_alloc, before any change.
  virtual void destoryAll() KELO_EXCLUDES(m_mutex);

  // dump()
  //
  // show()'s text, taken holding m_mutex. Not virtual. Fails with std::bad_alloc.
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

// Process life
// ------------
// For both singletons; docs/process-life.md has every case. Here, "release" means a singleton's
// exit handler.
//
// Exit. Nothing is destroyed, so calls stay safe. In the process that built them, the releases end
// the sync points as destoryNode does (without logging or erasing), close the registry (see
// getPromise and getFuture) and drop the agency. Each gives up if its lock is not free within
// 50 ms. Each runs after the destructors of statics built after its singleton: one joining a
// thread that waits on an open sync point may hang for good.
//
// Fork. The releases act in no descendant of the builder (two rare cases aside), nor if begun as a
// thread is between the library's fork handlers; a vfork or CLONE_VM child's exit() spends them,
// so the builder's never act. In a child, a call that needs a lock held at the fork hangs.
//
// exit() from a signal handler. A release whose lock the interrupted thread holds gives up. Over
// libc++, one that needs a promise's state lock held by the interrupted code hangs.
//
// Unloading. Linked with -z nodelete: dlclose changes nothing.
//
// Values set at thread exit. Dropping the last handle before the setting thread ends aborts the
// process.
//
// A lock that fails. The call throws std::system_error, its lock released; what it did before
// stays done. In the release over libc++, or in a destructor (a last handle going),
// std::terminate.

#endif  // KELO_PLATFORM_UTILS_SYNCMANAGER_H_
