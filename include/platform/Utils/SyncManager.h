// kelo::SyncManager: a process-wide registry of one-shot sync points.
//
// A sync point, named by a 64-bit id, pairs one promise of a VdrSyncCode (for one producer) with
// one shared future (for any number of consumers). Either side may come first; the id's owner ends
// it.
//
//   auto& registry = kelo::SyncManager::getInstance();
//   auto future = registry.getFuture(42).second;      // consumer
//   auto [taken, promise] = registry.getPromise(42);  // producer
//   if (taken) promise->set_value(kelo::VdrSyncCode::kOk);
//   kelo::VdrSyncCode code = future.get();            // kOk, or 2 if ended first
//   registry.destoryNode(42);                         // owner, once it is over
//
// States: absent -> open (getFuture) -> taken (getPromise, also from absent). Ending one
// (destoryNode, destoryAll) makes it absent again: an open one's waiters get 2 (kTornDown), a
// taken one's the producer's value, or 2 as its last handle goes without one.
//
// Guarantees:
//   - A promise kept in its handle is never broken.
//   - destoryNode and destoryAll log each decision (tag "PerfSyncManager") to the Android log and
//     the diagnostics sink before its waiters wake.
//   - Consumers wait on their own copies, outside the registry's lock.
//   - Calls fail only where stated, changing nothing (a lock that fails: Process life, at the end).
//   - Handles and futures outlive their entry, and may go on any thread.
//   - The process registry is never destroyed, is traced (docs/tracing.md), and ends its sync
//     points at exit.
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
  // The process's registry, built on the first call (thread-safe) and never destroyed. Takes no
  // lock of the library's.
  static SyncManager& getInstance();

  // An empty registry of the caller's own: it writes no trace and is not closed at exit.
  SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Ends every entry left as destoryNode would, unlogged. Takes no lock: no call may overlap it.
  virtual ~SyncManager();

  // getPromise()
  //
  // Hands the promise of `id` to its producer, making a taken entry if there is none: (true,
  // handle) the first time, then (false, empty) while that entry lives, or once the process
  // registry is closed at exit. Takes m_mutex. Fails with std::bad_alloc.
  //   - Set at most one value.
  //   - Never move the promise out of its handle: if it is unset as the last handle goes, the
  //     process ends.
  //   - Never assign or swap a promise into *handle: consumers see a broken promise.
  virtual std::pair<bool, PromiseHandle> getPromise(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // getFuture()
  //
  // Returns (true, a copy of the shared future of `id`), making an open entry if there is none.
  // Takes m_mutex. Fails with std::bad_alloc. Once the process registry is closed at exit, an id
  // without an entry gets a future holding 2, and no entry.
  virtual std::pair<bool, SharedFuture> getFuture(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // destoryNode()
  //
  // Ends the sync point `id` and erases its entry, logging one line:
  //   "destory <id> sharedF fetch false"    open: its waiters get 2 (no entry: the line alone)
  //   "destory <id> sharedF fetch true"     taken: left to its producer
  //   "destory <id> sharedF(invalidState)"  an entry whose future has no state
  // Takes m_mutex.
  virtual void destoryNode(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // show()
  //
  // The registry as one line, "empty" or "size:N,content:" and "(id fetch)" per entry in map
  // order, fetch 1 or 0: "size:2,content:(17 1)(5 0)". Takes no lock, so it races with other
  // calls: use dump(). Fails with std::bad_alloc.
  //   - An override runs under m_mutex in destoryAll and dump: a locking call of the
  //     registry there never returns.
  virtual std::string show();

  // destoryAll()
  //
  // Logs "debugshow:<show()>" where there are entries (the Android log cuts it after 1023 bytes),
  // then ends every sync point as destoryNode does, in the map's order. Takes m_mutex. Fails with
  // std::bad_alloc, before any change.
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

// Process life (both singletons; docs/process-life.md has every case and exception)
// ------------
// Exit. Nothing is destroyed: calls stay safe. The builder's exit handlers end the registry's sync
// points unlogged, close it to new entries and let go of the agency, each giving up after 50 ms
// without its lock. A waiter that a destructor run before the release joins, or whose producer
// keeps its handle unset, keeps the exit waiting.
//
// Fork. Children and descendants never release (but for two narrow cases), nor does any process
// while another of its threads is inside fork. A child that calls in while a parent's thread held
// a library lock at the fork hangs.
//
// exit() from a signal handler. A release whose lock the interrupted thread holds gives up; over
// libc++, one needing a promise's state lock that the interrupted frame holds hangs.
//
// Unloading. Linked -z nodelete: dlclose changes nothing.
//
// Values set at thread exit. If the last handle goes before the thread ends, the process ends:
// keep one until it is joined.
//
// A lock that fails. std::system_error reaches the caller, the registry lock released; inside a
// destructor, std::terminate.

#endif  // KELO_PLATFORM_UTILS_SYNCMANAGER_H_
