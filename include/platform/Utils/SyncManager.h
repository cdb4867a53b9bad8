// kelo::SyncManager: a process-wide registry of one-shot sync points.
//
// A sync point is named by a 64-bit id that the calling modules agree on. It
// pairs one promise of a `VdrSyncCode` with one shared future of that promise:
// one producer takes the promise (at most once) and later sets a code; any
// number of consumers take copies of the future and wait on them. Either side
// may name an id first.
//
//   auto& registry = kelo::SyncManager::getInstance();
//   // consumer thread
//   auto [ok, future] = registry.getFuture(42);      // ok is always true
//   kelo::VdrSyncCode code = future.get();           // waits outside the registry
//   // producer thread
//   auto [taken, promise] = registry.getPromise(42);
//   if (taken) promise->set_value(kelo::VdrSyncCode::kOk);
//   // owner, once the sync point is over
//   registry.destoryNode(42);
//
// Life of an entry:
//   absent --getFuture--> open --getPromise--> taken
//   absent --getPromise--> taken
//   open   --destoryNode/destoryAll--> absent, after the registry sets kTornDown
//                                      (every waiter wakes with 2)
//   taken  --destoryNode/destoryAll--> absent; the promise is left to its
//                                      producer, whose later value still reaches
//                                      every copy of the future
// An id that becomes absent and is used again gets a brand-new promise; copies
// handed out before keep referring to the old one.
//
// Every teardown decision is logged to the Android log (tag "PerfSyncManager")
// and to the diagnostics sink (`TAVU_AddData`) through PERF_LOGI.
//
// Ownership: the registry owns its entries. Promise handles and future copies
// are reference-counted and live as long as their holders keep them,
// independent of the entry they came from; they may be released on any thread.
//
// No promise handed out by the registry is ever broken. When the last handle
// to a promise that holds no value goes away (a registry destroyed, or the
// process's registry letting go at exit, while entries remain; a taken entry
// erased after its producer let go; or a producer letting go after its entry
// was erased), the promise is
// first set to kTornDown, so every consumer wakes with 2 instead of seeing a
// broken promise (an exception, or an abort where the C++ runtime is built
// without exceptions).
//
// Values set at thread exit are the exception. set_value_at_thread_exit and
// set_exception_at_thread_exit store a value that becomes ready only when the
// producer's thread ends, and no standard call tells that value apart from
// none. If the last handle goes before the thread ends (the thread's own
// handle goes when its function returns, which is before), the registry sets
// kTornDown, the promise refuses that second value and the process ends
// (std::terminate). Use set_value; or keep a handle beyond the thread's end,
// e.g. in the thread that joins it, and let it go after the join.
//
// Process exit: the process's registry (getInstance) is never destroyed,
// since threads may still call into it while the process exits, even after
// every exit handler has run. At exit it lets go of its entries instead, as
// the destructor below would: a consumer still waiting on an entry whose
// promise nobody else holds wakes with 2, and no log line is written. Calls
// made after that point, on any thread, find a working registry that was
// empty at that moment; entries they make stay until the process ends.
// The exit never waits for the registry: the release waits at most 50 ms for
// m_mutex (an exit from a signal handler that interrupted a registry call on
// the same thread, or a lock held for longer by another thread) and then
// leaves every entry as it is; in a process forked after the registry was
// built it does not run at all, since a lock held at the fork by a thread
// that does not exist in the child (the registry's, or a promise's state
// lock) is never released there. Either way nothing is destroyed, and later
// calls stay as safe as before. The locks are not made safe across fork:
// a child that calls into the registry while a thread of its parent held a
// lock at the fork waits for good.
//
// Unloading: handles handed out point into libkelo.so's code, so the library
// is linked never to be unloaded (-z nodelete): dlclose leaves it mapped and
// changes nothing, and the registry keeps its entries until process exit.
//
// Locking: one plain, non-recursive mutex, `m_mutex`, guards the map and every
// entry. getPromise, getFuture, destoryNode, destoryAll and dump hold it for
// their whole length, including while log lines are written and waiters are
// woken; they must not be called with it held. show() and removeOneNode take
// no lock: removeOneNode is private and runs only under m_mutex, and show() is
// the unlocked step that destoryAll runs under it (see show() for what an
// override or an outside call must know). Consumers wait on their own future
// copy, never under the registry lock.
//
// Where values are set: a producer sets its own, under no registry lock. The
// registry sets kTornDown in removeOneNode, under m_mutex, so that setting
// takes the promise's state lock after the registry lock. The last-handle
// release above sets kTornDown on whichever thread drops that handle: under
// m_mutex when teardown erases the entry's own last handle, with no registry
// lock on a producer's thread, and with no lock at all in the destructor and
// the exit release (which takes m_mutex only to move the entries out). No
// path takes the registry lock while it holds a promise's state lock, so the
// two never deadlock.
//
// Errors: the registry's own code neither throws nor catches (it is built
// without C++ exceptions where the platform's code is), and every outcome it
// knows of is a return value. Underneath it, the standard library can still
// fail to allocate: a new entry in getFuture or getPromise, or the text of
// dump() and of destoryAll's "debugshow" line. Only these calls allocate;
// destoryNode never does, whether or not the id has an entry. In every build
// of the library the failure reaches the caller as std::bad_alloc: its frames
// keep their unwind cleanups, so the registry lock is released on the way
// out, and the failed call has changed no entry (destoryAll fails, if at all,
// before it ends any). A caller with no handler for it, one built without
// exceptions for instance, ends there: the C++ runtime terminates the process,
// naming the exception.
//
// Locking a mutex (the registry lock, or a promise's state lock when a value
// is set or looked at) is taken never to fail: the locks are default mutexes,
// used only as POSIX allows, and pthread_mutex_lock reports errors only for
// misuse that they are not open to. Should one fail all the same,
// std::system_error goes up from wherever the runtime raised it, with the
// registry lock released: a destoryAll that fails that way part-way has ended
// and erased the entries before the failure and left the rest whole, and a
// second call ends them. Where the failure comes inside a destructor (an
// erased entry's last handle going, which sets kTornDown), the process ends
// instead (std::terminate), in every build of the library, with or without
// C++ exceptions.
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
namespace internal {
struct ProcessRegistry;
}  // namespace internal

// The code a sync point delivers. Producers may set any value; the registry
// passes values on without looking at them and itself only sets kTornDown.
enum class VdrSyncCode : int {
  kOk = 0,
  kFailed = 1,
  // Set by the registry on a sync point that ended without a producer's value.
  kTornDown = 2,
};

// One registry entry. Default construction makes a new promise, takes its
// future once as `sharedF` (valid from the start) and clears `fetch`.
struct KELO_EXPORT PromiseNode {
  PromiseNode();

  std::shared_ptr<std::promise<VdrSyncCode>> promise;
  std::shared_future<VdrSyncCode> sharedF;
  // True once getPromise has handed `promise` out; never cleared.
  bool fetch;
};

class KELO_EXPORT SyncManager {
 public:
  using PromiseHandle = std::shared_ptr<std::promise<VdrSyncCode>>;
  using SharedFuture = std::shared_future<VdrSyncCode>;

  // The process-wide registry, built on first call (thread-safe) and never
  // destroyed: at process exit it only lets go of its entries (see Process
  // exit above). Takes no lock.
  static SyncManager& getInstance();

  // An empty registry. The library itself constructs only the singleton;
  // separate instances are independent of it.
  SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Releases every remaining entry without logging. An entry whose promise
  // nobody else holds and that has no value yet is set to kTornDown first, so
  // consumers still holding its future wake with 2. Takes no lock: no other
  // call may run on this instance while it is destroyed.
  virtual ~SyncManager();

  // Hands the promise of `id` to its producer, creating an entry already
  // taken if there is none. Returns (true, handle) the first time for a live
  // entry and (false, empty handle) on every later call, whether or not a
  // value was set meanwhile; check the flag before using the handle. The
  // producer may set at most one value. Takes m_mutex.
  //
  // Keep the handle and pass it on (copy or move the shared_ptr); do not move
  // the promise out of it (std::move(*handle)). The registry sets 2 through
  // the handle when the last one goes without a value, and a promise moved
  // out leaves nothing there to set: if the last handle goes before the
  // promise's new owner has set its value, the process ends at that moment
  // (std::future_error, or an abort where the C++ runtime has no exceptions).
  virtual std::pair<bool, PromiseHandle> getPromise(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // Returns (true, a copy of the shared future of `id`), creating an open
  // entry if there is none. The flag is always true; making an entry can
  // still fail to allocate (see Errors). Copies taken after a value was set
  // are ready at once. Takes m_mutex; the caller waits after it is released.
  virtual std::pair<bool, SharedFuture> getFuture(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // Ends the sync point `id` and erases its entry; see removeOneNode for what
  // is logged and set. An id with no entry logs the "fetch false" line and
  // leaves no entry behind. Allocates nothing. Takes m_mutex.
  virtual void destoryNode(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // Renders the registry as one line: "empty", or "size:N,content:" followed
  // by "(id fetch)" for every entry in the map's iteration order, ids in
  // decimal and fetch as 1 or 0, e.g. "size:2,content:(17 1)(5 0)".
  // Takes no lock. destoryAll calls it, through the virtual table, with
  // m_mutex held: an override runs there under the registry lock and must not
  // call back into the registry (the lock is not recursive; the call would
  // never return). Called from outside, it reads the map unguarded: a
  // getPromise, getFuture or teardown running on another thread at the same
  // time is a data race. dump() is the call for other modules.
  virtual std::string show();

  // Ends every sync point. When entries exist, first logs "debugshow:<show()>"
  // (the dump as it was before any change; show() is called twice, once for
  // each sink, and both texts are made before either sink is written, so a
  // failed allocation logs nothing), then ends each entry as
  // destoryNode would, in iteration order. Always leaves an empty map that
  // owns no bucket storage. Takes m_mutex.
  virtual void destoryAll() KELO_EXCLUDES(m_mutex);

  // show() for callers outside the registry: the same text, taken under
  // m_mutex, so it is consistent against concurrent calls. Not virtual.
  std::string dump() KELO_EXCLUDES(m_mutex);

 private:
  // show() as destoryAll and dump run it: under the registry lock.
  std::string showLocked() KELO_REQUIRES(m_mutex) { return show(); }

  // The shared teardown step of destoryNode and destoryAll; they call it with
  // m_mutex held, right before erasing the entry. It is private because it
  // takes no lock of its own and must never run without m_mutex; its symbol
  // stays exported.
  //   - sharedF holds no state: logs "destory <id> sharedF(invalidState)".
  //   - fetch is true: logs "destory <id> sharedF fetch true"; the promise
  //     is left to its producer.
  //   - otherwise, or when `id` has no entry: logs "destory <id> sharedF fetch
  //     false", then sets kTornDown on the entry unless it already holds a value.
  // Changes nothing else; the caller erases the entry.
  void removeOneNode(std::uint64_t id) KELO_REQUIRES(m_mutex);

  // Lets go of the process registry's entries at exit.
  friend struct internal::ProcessRegistry;

  std::mutex m_mutex;
  std::unordered_map<std::uint64_t, PromiseNode> m_nodeMap KELO_GUARDED_BY(m_mutex);
};

}  // namespace kelo

#endif  // KELO_PLATFORM_UTILS_SYNCMANAGER_H_
