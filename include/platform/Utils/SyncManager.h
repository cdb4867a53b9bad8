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
//   open   --destoryNode/destoryAll--> absent; the registry sets kTornDown,
//                                      and every waiter wakes with 2
//   taken  --destoryNode/destoryAll--> absent; the promise is left to its
//                                      producer, whose value still reaches
//                                      every copy of the future
// An id used again after it became absent gets a new promise; copies handed
// out before keep referring to the old one. Every teardown decision of
// destoryNode and destoryAll is logged to the Android log (tag
// "PerfSyncManager") and to the diagnostics sink (`TAVU_AddData`), and both
// lines are written before the consumers it releases wake. The diagnostics
// sink gets every line whole, however long; the Android log as liblog allows
// (__android_log_print cuts a message after 1023 bytes). The process's exit
// ends the sync points left without logging (see Process life below).
//
// The process registry's sync points are in the system trace, under the
// camera category: each an async slice "SyncPoint <id>" from the call that
// made its entry to its end, its hand-out to a producer, a counter of live
// sync points, and destoryAll (docs/tracing.md). The events are written under
// the registry lock, in the order of the log lines; tracing allocates
// nothing and changes nothing a call does or logs. A registry a caller
// constructs writes no trace.
//
// No promise handed out is ever broken: when the last handle to a promise
// without a value goes (its producer let go after the entry was erased, a
// taken entry erased after its producer let go, a registry destroyed), the
// promise is set to kTornDown first, on the thread that lets it go, so
// consumers wake with 2 instead of seeing a broken promise (an exception, or
// an abort without exceptions). Keep and pass the handle, not the promise
// (see getPromise).
//
// Ownership: the registry owns its entries. Promise handles and future copies
// are reference-counted, live as long as their holders keep them, whatever
// becomes of the entry, and may be released on any thread.
//
// Locking: one plain, non-recursive mutex, `m_mutex`, guards the map and every
// entry. getPromise, getFuture, destoryNode, destoryAll and dump hold it for
// their whole length, including while log lines are written and waiters are
// woken; none may be called with it held (from a sink, or a show() override).
// Consumers wait on their own copy, never under the registry lock. Where the
// registry looks at or sets a promise under its lock, the promise's own state
// lock (where the C++ runtime has one) comes second; no path takes the
// registry lock while it holds a promise's, so the two never deadlock.
//
// Errors: the registry's own code neither throws nor catches; a refused
// getPromise is (false, empty handle). Underneath, the C++ runtime can fail
// to allocate a new entry (getFuture, getPromise), a dump's text (dump,
// destoryAll) or, once, the future holding 2 that the process's registry
// hands out after it is closed at exit (getFuture): std::bad_alloc reaches
// the caller, in every build of the library, with the registry lock released
// and no entry changed. destoryNode allocates nothing. A caller with no
// handler (one built without exceptions) ends there: the C++ runtime
// terminates the process, naming the exception.
//
// The process's life (exit, fork, signals, unloading, values set at thread
// exit, a lock that fails) is stated once, in "Process life" at the end of
// this file.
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

  // The process-wide registry, built on first call (thread-safe) and never
  // destroyed: at process exit it ends its sync points and is closed (see
  // Process life below). Takes no lock.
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
  // Once the process's registry has been released at exit, every call is
  // refused (see Process life below).
  //
  // Keep the handle and pass it on (copy or move the shared_ptr); do not move
  // the promise out of it (std::move(*handle)), nor assign or swap another
  // promise into it (*handle = std::promise<VdrSyncCode>()). The registry sets
  // 2 through the handle when the last one goes without a value, and a
  // promise moved out leaves nothing there to set: if the last handle goes
  // before the promise's new owner has set its value, the process ends at that
  // moment (std::future_error, or an abort where the C++ runtime has no
  // exceptions). A promise assigned over breaks the sync point's own promise
  // at once: its consumers see a broken promise (std::future_error from get(),
  // or an abort without exceptions).
  virtual std::pair<bool, PromiseHandle> getPromise(std::uint64_t id) KELO_EXCLUDES(m_mutex);

  // Returns (true, a copy of the shared future of `id`), creating an open
  // entry if there is none. The flag is always true; making an entry can
  // still fail to allocate (see Errors). Copies taken after a value was set
  // are ready at once. Once the process's registry has been released at exit,
  // no entry is made: an id without one gets a future that already holds 2
  // (see Process life below). Takes m_mutex; the caller waits after it is
  // released.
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

  // Ends the process registry's sync points at exit.
  friend struct internal::ProcessRegistry;

  std::mutex m_mutex;
  std::unordered_map<std::uint64_t, PromiseNode> m_nodeMap KELO_GUARDED_BY(m_mutex);
};

}  // namespace kelo

// Process life
// ------------
// This holds for both of the library's singletons, the registry
// (SyncManager::getInstance) and the agency holder
// (DfxMonitorAgency::GetInstance).
//
// Exit. The singletons, and the agency lock, are never destroyed: a call made
// on any thread while the process exits, even after every exit handler has
// run, is safe. At exit, in the process that built it, the registry ends its
// sync points instead, as teardown would and without logging: each open
// entry gets kTornDown (its consumers wake with 2), and each taken entry lets
// go of its handle, so that the promise is left to its producer: its
// consumers get the producer's value, or 2 when the producer's last handle
// goes (a producer that kept only a weak_ptr finds no promise from then on).
// It allocates and frees nothing (where the C++ runtime's parts of a promise
// fit the library's own block for it, as they do for libstdc++ and for libc++
// over glibc and bionic), with one exception: where libstdc++ was loaded with
// dlopen (a C program loading a C++ module), setting kTornDown goes through
// std::call_once, whose thread-local data glibc allocates on a thread's first
// use, so the release may allocate once on the exiting thread. The entries
// stay until the process ends. The registry is then closed, so that no wait
// that begins afterwards waits on an entry nobody can end:
//   - getFuture of an id that has an entry returns that sync point's future
//     (2, or the value its producer sets, or 2 when the producer's last handle
//     goes); of any other id, a future that already holds 2. No entry is made.
//     A producer that keeps its handle without a value past the exit handlers
//     (in a global destroyed after them, say) leaves a wait begun meanwhile,
//     and the exit if it joins that wait, waiting until the handle goes.
//   - getPromise is refused, (false, empty handle), for every id.
//   - destoryNode, destoryAll and dump work on the entries that stay.
//   - A registry a caller constructs itself is not closed.
// The agency holder lets go of its agency there; every GetEventAgency() on it
// afterwards returns an empty handle.
//
// When it runs: each singleton's release is an exit handler registered as the
// singleton is built, so it runs at that place in the order of exit handlers
// and static destructors, after everything registered later. An object built
// after the registry whose destructor (or exit handler) joins a thread that
// waits on a sync point runs first, while that sync point is still open, and
// the exit waits for good. End such sync points yourself before joining
// (destoryNode or destoryAll), or call getInstance() once that object is
// built (not from its constructor), so that the release runs before its
// destructor. On glibc, a singleton built while libraries are initialised (from a
// library's constructor, before main) is released as libkelo.so's own
// finalisers run: after every exit handler registered since, and after the
// finalisers of the libraries that depend on libkelo.so.
//
// The exit never waits for a lock of the library's: each exit release waits at
// most 50 ms for its lock and otherwise changes nothing: its sync points stay
// open, their waiters are not woken and the registry is not closed. That lock
// may be held by another thread for longer, or by the exiting thread itself:
// under a signal handler, or in a diagnostics sink or Android log that calls
// exit() from inside a teardown of the process's registry. Nothing is
// destroyed either way, so later calls stay safe.
//
// Fork. The exit release runs only in the process that built the singleton.
// A child of fork, vfork, _Fork or clone that exits, or any descendant, leaves
// what it inherited as it is: a lock that a parent's thread held at the fork
// stays held there for good, and a vfork child shares its parent's memory
// (so a waiter that such a child's exit handlers join waits for good). A
// vfork or clone(CLONE_VM) child that calls exit() instead of _exit() runs the
// process's exit handlers in its parent's memory: the library's releases
// leave everything as it is there, and they are spent, so the parent's own
// exit never releases. This holds whatever fork handlers the program or other
// libraries register (one registered before libkelo.so was loaded that builds
// a singleton in the child makes it the child's), and for a descendant given
// the builder's process id, in a nested pid namespace while the builder lives
// or once the builder has ended. The library counts forks with fork handlers
// it registers as it is loaded, and compares the process id with the
// builder's, and the pid namespace (/proc/self/ns/pid) wherever it can be read
// both at the build and at exit. Where it cannot be read at one of them, it
// compares whether a parent is visible: a builder that had one keeps one, and
// a process whose parent is outside its pid namespace (the namespace's first
// process, or one that joined it by setns) sees none; a builder whose parent
// was outside its namespace and that could read it at the build but not at
// exit does not run its release. Two cases are not told apart: a process
// given the builder's id after the builder has ended, made without fork
// handlers (vfork, _Fork, a raw clone), as was every process between it and
// the builder; and, where the namespace cannot be read at the build or at
// exit, a descendant made without fork handlers in a nested namespace and
// given the builder's id, that sees a parent as the builder did (or none as
// the builder did). A singleton that a child builds itself is the child's, and
// is released at the child's exit. A singleton built before libkelo.so's own
// initialisers have run (from an earlier library's constructor) is released
// too, where the fork handlers are registered by the time of the exit. The
// locks are not made safe across fork: a child that calls into the library
// while a thread of its parent held one of its locks, or was building a
// singleton, at the fork waits for good.
//
// exit() from a signal handler. POSIX allows only async-signal-safe calls in a
// handler, and exit() is not one, so what follows is what the library itself
// does, not a promise about the rest of the process's exit handlers. When the
// handler interrupted, on its own thread:
//   - a call into the registry or the holder (its lock held): the release
//     gives up after its bound and its sync points stay as they are (waiters
//     are not woken, the registry is not closed); the process ends.
//   - an allocation (the allocator's lock held): the registry's release
//     allocates and frees nothing (but where libstdc++ was loaded with dlopen,
//     see Exit: there the exit may wait for good); the holder's letting go of its agency
//     runs the agency's own clean-up where it held the last reference, and
//     that is the event service's code.
//   - with libc++, a wait on or a look at a registry future: ending a sync
//     point takes its promise's state lock, and if the interrupted frame held
//     that very lock, the exit waits for good. libstdc++ takes no such lock.
//   - the one-time initialisation of a singleton: its release does not run.
//
// Unloading. Handles handed out point into libkelo.so's code, so the library
// is linked never to be unloaded (-z nodelete): dlclose leaves it mapped and
// changes nothing.
//
// Values set at thread exit. set_value_at_thread_exit and
// set_exception_at_thread_exit store a value that becomes ready only when the
// producer's thread ends, and nothing tells that value apart from none. If
// the last handle goes before then (the thread's own handle goes when its
// function returns), the registry sets kTornDown, the promise refuses the
// second value and the process ends (std::terminate). Use set_value, or keep a
// handle until after the thread has ended (in the thread that joins it).
//
// A lock that fails. Locking a mutex (the registry lock, or a promise's state
// lock) is taken never to fail: the locks are default mutexes, and
// pthread_mutex_lock fails only on misuse they are not open to. Should one
// fail all the same, std::system_error goes up from wherever the runtime
// raised it, with the registry lock released: a destoryAll that fails so
// part-way has ended and erased the entries before the failure and left the
// rest whole, and a second call ends them. Inside a destructor (an erased
// entry's last handle going, which sets kTornDown) the process ends instead
// (std::terminate), in every build, with or without C++ exceptions.

#endif  // KELO_PLATFORM_UTILS_SYNCMANAGER_H_
