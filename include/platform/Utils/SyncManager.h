// kelo::SyncManager: a process-wide registry of one-shot sync points.
//
// A sync point, named by a 64-bit id, pairs one promise of a VdrSyncCode (for
// one producer) with one shared future (for any number of consumers). Either
// side may come first; the id's owner ends it.
//
//   auto& registry = kelo::SyncManager::getInstance();
//   auto future = registry.getFuture(42).second;      // consumer
//   auto [taken, promise] = registry.getPromise(42);  // producer
//   if (taken) promise->set_value(kelo::VdrSyncCode::kOk);
//   kelo::VdrSyncCode code = future.get();            // kOk, or 2 if ended first
//   registry.destoryNode(42);                         // owner, once it is over
//
// The states of an id:
//   absent --getFuture--> open --getPromise--> taken; absent --getPromise--> taken
//   open  --destoryNode/destoryAll--> absent: set to 2 (kTornDown); waiters wake
//   taken --destoryNode/destoryAll--> absent: left to its producer, whose value,
//         or 2 when its last handle goes without one, reaches every waiter
//   absent again: the next call makes a new entry, with a new promise.
//
// Guarantees:
//   - No promise handed out is ever broken while it stays in its handle: a last handle
//     going without a value sets 2.
//   - Every decision of destoryNode and destoryAll is logged to the Android log (tag
//   "PerfSyncManager",
//     cut by liblog after 1023 bytes) and whole to the diagnostics sink (TAVU_AddData),
//     both before any waiter it releases wakes.
//   - One lock, m_mutex, held for the whole of getPromise, getFuture, destoryNode,
//     destoryAll and dump; waits happen outside it.
//   - The library throws nothing itself: a call fails with std::bad_alloc, with the
//     lock released and nothing changed (a lock that fails: see Process life).
//   - Handles and future copies are shared, outlive their entry, and may go on any thread.
//   - The process registry is never destroyed, and at exit it ends its sync points.
//   - Its sync points are in the system trace, under the camera category
//     (docs/tracing.md); trace events allocate nothing and change nothing a call does.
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
  // destroyed. Takes no lock.
  static SyncManager& getInstance();

  // An empty registry of the caller's own, independent of the process's: it
  // writes no trace and is not closed at exit.
  SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Lets go of every entry left, without logging; a promise nobody else holds
  // and without a value gets 2 first. Takes no lock: nothing else may run on
  // this registry meanwhile.
  virtual ~SyncManager();

  // getPromise()
  //
  // Hands the promise of `id` to its one producer, making a taken entry if
  // there is none. Returns (true, handle) the first time, and (false, empty)
  // on every later call while the entry lives, value set or not; once the
  // entry has ended, the next call gets a new promise. Set at most one value.
  // Takes m_mutex. Fails with std::bad_alloc making an entry. Refused for
  // every id once the process registry is closed at exit.
  //   - Keep and pass the handle; a promise moved or swapped out of it ends the
  //     process if the last handle goes before that promise is set, and breaks
  //     the sync point if it is destroyed unset.
  //   - Never assign a promise to *handle: the consumers of the sync point see
  //     a broken promise at once.
  virtual std::pair<bool, PromiseHandle> getPromise(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // getFuture()
  //
  // Returns (true, a copy of the shared future of `id`), making an open entry
  // if there is none; the flag is always true. Takes m_mutex; wait on the copy
  // once the call has returned. Fails with std::bad_alloc making an entry, or
  // making, once, the future holding 2 that the closed process registry hands
  // out for an id without an entry.
  virtual std::pair<bool, SharedFuture> getFuture(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // destoryNode()
  //
  // Ends the sync point `id` (logging its decision, see removeOneNode) and
  // erases its entry. An id without one logs "destory <id> sharedF fetch
  // false" and changes nothing. Takes m_mutex. Allocates nothing (one
  // exception: see Exit, where libstdc++ was loaded with dlopen).
  virtual void destoryNode(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // show()
  //
  // The registry as one line: "empty", or "size:N,content:" and "(id fetch)"
  // per entry in the map's order, fetch 1 or 0: "size:2,content:(17 1)(5 0)".
  // Takes no lock. Fails with std::bad_alloc for the text.
  //   - Called from outside, it races with every other call: use dump().
  //   - destoryAll and dump call it under m_mutex: an override that calls
  //     back into the registry never returns.
  virtual std::string show();

  // destoryAll()
  //
  // Ends every sync point: where there are entries, logs "debugshow:<show()>"
  // first, then ends each as destoryNode does, in the map's order. Leaves an
  // empty map owning no bucket storage. Takes m_mutex. Fails with
  // std::bad_alloc making the dump's text (show() runs once per sink), before
  // anything is logged or ended.
  virtual void destoryAll() KELO_EXCLUDES(m_mutex);

  // dump()
  //
  // show()'s text, taken under m_mutex: consistent against concurrent calls.
  // Not virtual. Fails with std::bad_alloc for the text.
  std::string dump() KELO_EXCLUDES(m_mutex);

 private:
  // show() as destoryAll and dump run it: under the registry lock.
  std::string showLocked() KELO_REQUIRES(m_mutex) { return show(); }

  // The teardown decision for one entry, which destoryNode and destoryAll
  // make under m_mutex before they erase it (private: it takes no lock; its
  // symbol stays exported):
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
// For both singletons, the registry and the agency holder
// (DfxMonitorAgency::GetInstance).
//
// Exit. The singletons, and the agency lock, are never destroyed: a call on
// any thread during or after exit is safe. In the process that built it, the
// registry's exit release ends every sync point left, without logging: an
// open one gets 2; a taken one is left to its producer (whose value, or 2
// when its last handle goes, reaches the waiters; a producer that kept only a
// weak_ptr finds no promise). The release allocates and frees nothing, but
// where a build sets a cell arena smaller than a promise's parts
// (KELO_CELL_ARENA_BYTES), and once where libstdc++ was loaded with dlopen:
// setting 2 goes through std::call_once, whose thread-local data glibc then
// allocates on a thread's first use (so too in destoryNode). The registry is then
// closed: getPromise is refused; getFuture returns the future of an id's
// entry, or for an id without one a future holding 2, and makes no entry;
// destoryNode, destoryAll and dump work on the entries that stay. A waiter
// on a taken sync point whose producer keeps its handle without a value past
// the exit handlers (in a global, say) waits until that handle goes. A
// registry a caller constructs is not closed. The holder lets go of its
// agency; GetEventAgency() returns an empty handle from then on.
//
// When the release runs. Each release is an exit handler registered as its
// singleton is built, and runs after everything registered later: an object
// built after the registry whose destructor joins a thread that waits on a
// sync point runs first, and the exit waits for good. End such sync points
// before joining (destoryNode, destoryAll), or build the registry (its first
// getInstance()) only once that object is built, not from its constructor. On glibc, a singleton
// built while libraries initialise (from a library's constructor, before main) is released as
// libkelo.so's finalisers run: after every exit handler registered since, and after the finalisers
// of the libraries that depend on libkelo.so.
//
// The exit's lock bound. Each release waits at most 50 ms for its lock, and
// otherwise changes nothing: its sync points stay open and the registry is
// not closed. Another thread may hold the lock for longer, or the exiting
// thread itself: exit() from a signal handler, or from a diagnostics sink or
// Android log called inside a teardown of the process registry. Nothing is
// destroyed either way, so later calls stay safe.
//
// Fork. The release runs only in the process that built the singleton: a
// child of fork, vfork, _Fork or clone, or any descendant, leaves what it
// inherited as it is, whatever fork handlers run and even given the builder's
// process id, but for two cases that run it too:
//   - a process given the builder's id after the builder ended, made without
//     fork handlers (vfork, _Fork, a raw clone), as was every process between;
//   - where /proc/self/ns/pid cannot be read at the build or at exit, a
//     descendant in a nested pid namespace given the builder's id, made so or
//     by a fork given its parent's id whose earlier child handler exits, that
//     sees a parent if the builder did (a process whose parent is outside its
//     namespace sees none; where the builder saw none, whatever it sees).
// A builder whose parent was outside its namespace, and that could read
// /proc at the build but not at exit, does not release. A singleton a child
// builds is the child's, released at its exit, but for one that a child
// handler registered before libkelo.so was loaded builds in a child given its
// parent's id (the id 1 of a nested namespace). One built before
// libkelo.so's initialisers ran is released where the library's fork
// handlers are registered by the exit. A vfork or clone(CLONE_VM) child that calls exit()
// runs the exit handlers in its parent's memory: the releases change nothing
// there and are spent, so the parent's exit never releases. The locks are not
// made safe across fork: a child that calls in while a parent's thread held
// one of them, or was building a singleton, waits for good, as does a waiter
// that a vfork child's exit handlers join. The namespace is read with stat(2)
// at exit: a seccomp filter installed since that kills on it ends the process.
//
// exit() from a signal handler. exit() is not async-signal-safe; this is what
// the library itself does when the handler interrupted, on its own thread:
//   - a call that holds the registry's or the holder's lock: that release
//     gives up after its bound (sync points open, registry not closed), the
//     other runs; the process ends.
//   - an allocation: the registry's release allocates and frees nothing (but
//     where libstdc++ was loaded with dlopen, see Exit: the exit may then wait
//     for good); the holder's letting go runs the agency's own clean-up where
//     it held the last reference, which is the event service's code.
//   - with libc++, a wait on or a look at a registry future: ending a sync
//     point takes its promise's state lock; if the interrupted frame held it,
//     the exit waits for good. libstdc++ takes no such lock.
//   - a singleton's one-time initialisation: its release does not run.
//
// Unloading. Handles point into libkelo.so's code, so it is linked never to
// be unloaded (-z nodelete): dlclose changes nothing.
//
// Values set at thread exit. set_value_at_thread_exit and
// set_exception_at_thread_exit leave a value that nothing tells apart from
// none until the thread ends: if the last handle goes first (the thread's own
// goes as its function returns), the registry sets 2, the promise refuses the
// second value and the process ends (std::terminate). Use set_value, or keep a
// handle until the thread has been joined.
//
// A lock that fails. The registry lock and, over libc++, the promises' state
// locks are default mutexes, which pthread_mutex_lock fails only on misuse they are not
// open to. Should one fail all the same, std::system_error reaches the caller
// with the registry lock released; a destoryAll so failed has ended and erased
// the entries before the failure and left the rest whole. Inside a destructor
// (an erased entry's last handle going, which sets 2) the process ends
// instead (std::terminate), in every build.

#endif  // KELO_PLATFORM_UTILS_SYNCMANAGER_H_
