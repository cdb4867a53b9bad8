// kelo::SyncManager: a process-wide registry of one-shot sync points.
//
// A sync point, named by a 64-bit id, pairs one promise of a VdrSyncCode (one
// producer) with one shared future (any number of consumers). Either side may
// come first; the id's owner ends it.
//
//   auto& registry = kelo::SyncManager::getInstance();
//   auto future = registry.getFuture(42).second;      // consumer
//   auto [taken, promise] = registry.getPromise(42);  // producer
//   if (taken) promise->set_value(kelo::VdrSyncCode::kOk);
//   kelo::VdrSyncCode code = future.get();            // kOk, or 2 if ended first
//   registry.destoryNode(42);                         // owner, once it is over
//
// The states of an id:
//   absent --getFuture--> open --getPromise--> taken;  absent --getPromise--> taken
//   open  --destoryNode/destoryAll--> absent: set to 2 (kTornDown), waiters wake
//   taken --destoryNode/destoryAll--> absent: left to its producer, whose value
//         (or 2, as its last handle goes without one) reaches every waiter
//   absent again: the next getFuture or getPromise makes a new entry.
//
// Guarantees:
//   - A promise kept in its handle is never broken: its last handle going
//     without a value sets 2.
//   - destoryNode's and destoryAll's decisions are logged to the Android log
//     (tag "PerfSyncManager"; liblog cuts after 1023 bytes) and, whole, to the
//     diagnostics sink (TAVU_AddData), before any waiter they release wakes.
//   - One lock, m_mutex, held for the whole of getPromise, getFuture,
//     destoryNode, destoryAll and dump (over libc++ a promise's own state lock
//     is taken inside it); waits happen outside it.
//   - The library throws nothing itself: a call fails with std::bad_alloc,
//     the lock released and nothing changed (a lock that fails: Process life).
//   - Handles and futures outlive their entry and may go on any thread.
//   - The process registry is never destroyed; at exit it ends its sync points.
//   - Its sync points are in the system trace (docs/tracing.md); trace events
//     allocate nothing and change nothing a call does.
//
// Process life (exit, fork, signals, unloading, values set at thread exit, a
// lock that fails) is at the end of this file.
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

// What the registry makes its own entries with; nothing else can make one.
class RegistryEntry {
  RegistryEntry() noexcept {}
  friend class kelo::SyncManager;
};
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
  // The registry's own entries, whose futures it hands to their promises
  // before it lets go of their handles. Not exported.
  __attribute__((visibility("hidden"))) explicit PromiseNode(internal::RegistryEntry);

  std::shared_ptr<std::promise<VdrSyncCode>> promise;
  std::shared_future<VdrSyncCode> sharedF;
  // True once getPromise has handed `promise` out; never cleared.
  bool fetch;
};

class KELO_EXPORT SyncManager {
 public:
  using PromiseHandle = std::shared_ptr<std::promise<VdrSyncCode>>;
  using SharedFuture = std::shared_future<VdrSyncCode>;

  // getInstance()
  //
  // The process's registry, built on the first call (thread-safe) and never
  // destroyed. Takes no lock of the library's; the first call builds it
  // under the C++ runtime's one-time initialisation.
  static SyncManager& getInstance();

  // An empty registry of the caller's own, independent of the process's: it
  // writes no trace and is not closed at exit.
  SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Lets go of every entry left, without logging; a promise nobody else holds
  // gets 2 first if it has no value. Takes no lock: nothing else may run on it
  // meanwhile.
  virtual ~SyncManager();

  // getPromise()
  //
  // Hands the promise of `id` to its producer, making a taken entry if there
  // is none. Returns (true, handle) the first time, (false, empty) on every
  // later call while the entry lives; after it has ended, a new promise. Set
  // at most one value. Takes m_mutex. Fails with std::bad_alloc making an
  // entry. Refused once the process registry is closed at exit.
  //   - Never move the promise out of its handle: the process ends if the
  //     last handle goes before that promise is set.
  //   - Never assign or swap a promise into *handle: its consumers see a
  //     broken promise (at once, or as a swapped-out one goes unset).
  virtual std::pair<bool, PromiseHandle> getPromise(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // getFuture()
  //
  // Returns (true, a copy of the shared future of `id`), making an open entry
  // if there is none; the flag is always true. Takes m_mutex; wait on the copy
  // once the call has returned. Fails with std::bad_alloc making an entry, or
  // the closed registry's future holding 2 until that is made once.
  virtual std::pair<bool, SharedFuture> getFuture(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // destoryNode()
  //
  // Ends the sync point `id`, logging its decision (see removeOneNode), and
  // erases its entry; an id without one only logs the "fetch false" line.
  // Takes m_mutex. The library allocates nothing there (the sinks are the
  // platform's; see the doc's Exit for libstdc++ loaded by dlopen).
  virtual void destoryNode(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // show()
  //
  // The registry as one line: "empty", or "size:N,content:" and "(id fetch)"
  // per entry in the map's order, fetch 1 or 0: "size:2,content:(17 1)(5 0)".
  // Takes no lock. Fails with std::bad_alloc for the text.
  //   - Called from outside, it races with every other call: use dump().
  //   - destoryAll and dump call it under m_mutex: an override that calls a
  //     locking call of the registry never returns.
  virtual std::string show();

  // destoryAll()
  //
  // Ends every sync point: where there are entries, logs "debugshow:<show()>",
  // then ends each as destoryNode does, in the map's order, leaving an empty
  // map without bucket storage. Takes m_mutex. Fails with std::bad_alloc
  // making the dump's text (show() runs once per sink) before any change.
  virtual void destoryAll() KELO_EXCLUDES(m_mutex);

  // dump()
  //
  // show()'s text, taken under m_mutex: consistent against concurrent calls.
  // Not virtual. Fails with std::bad_alloc for the text.
  std::string dump() KELO_EXCLUDES(m_mutex);

 private:
  // show() as destoryAll and dump run it: under the registry lock.
  std::string showLocked() KELO_REQUIRES(m_mutex) { return show(); }

  // The teardown decision for one entry, as destoryNode and destoryAll make
  // it under m_mutex (private: it takes no lock; its symbol stays exported):
  //   - sharedF holds no state: logs "destory <id> sharedF(invalidState)".
  //   - fetch is true: logs "destory <id> sharedF fetch true"; the promise is
  //     left to its producer.
  //   - otherwise, or no entry: logs "destory <id> sharedF fetch false", then
  //     sets kTornDown unless a value is there.
  void removeOneNode(std::uint64_t id) KELO_REQUIRES(m_mutex);

  // Ends the process registry's sync points at exit.
  friend struct internal::ProcessRegistry;

  std::mutex m_mutex;
  std::unordered_map<std::uint64_t, PromiseNode> m_nodeMap KELO_GUARDED_BY(m_mutex);
};

}  // namespace kelo

// Process life
// ------------
// For both singletons (SyncManager::getInstance, DfxMonitorAgency::GetInstance),
// in short; docs/process-life.md has every case in full.
//
// Exit. The singletons are never destroyed, so calls during and after exit
// are safe. In the process that built it (but for cases the doc names), the
// registry's release ends every sync point left without logging (open ones
// get 2, taken ones are left to their producers) and closes it: getPromise is
// refused, getFuture of an id without an entry gets a future holding 2. A
// caller's own registry is not closed. The holder lets go of its agency. A
// producer that keeps its handle unset past the exit keeps its waiters waiting.
//
// When. Each release runs at its build's place among the exit handlers (on
// glibc, one built before main with libkelo.so's finalisers): an object built
// after the registry whose destructor joins a waiter runs first, and the exit
// waits for good. End such sync points before joining, or build the registry
// after that object. A release waits at most 50 ms for its lock, then changes
// nothing, and none runs while another thread is inside fork.
//
// Fork. The release runs only in the process that built the singleton, not in
// a child of fork, vfork, _Fork or clone or any descendant, even one given the
// builder's id, but for two narrow cases (see the doc). A singleton a child
// builds is the child's (one exception in the doc). A child that calls in
// while a thread of its parent held one of the library's locks waits for good.
//
// exit() from a signal handler. A release whose lock the interrupted thread
// holds gives up; over libc++, one that needs a promise's state lock held by
// the interrupted frame waits for good (the doc has the rest).
//
// Unloading. Linked -z nodelete: dlclose changes nothing.
//
// Values set at thread exit. Keep a handle until the thread is joined: if the
// last handle goes first, setting 2 is refused and the process ends.
//
// A lock that fails. std::system_error reaches the caller, the registry lock
// released; inside a destructor the process ends (std::terminate).

#endif  // KELO_PLATFORM_UTILS_SYNCMANAGER_H_
