// Process-level lifetime of the singletons: first use from many threads and
// process exit with consumers still waiting. Each scenario runs in a forked
// child; this binary itself never touches the singletons, so every child
// starts without them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessInstance.h"
#include "platform/Utils/SyncManager.h"
#include "platform/monitor/DfxMonitorAgency.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"

namespace {

// Exit handlers registered by libkelo.so once armed, and whether to raise
// SIGUSR1 right after the next one is registered.
std::atomic<bool> g_countKeloRegistrations{false};
std::atomic<int> g_keloRegistrations{0};
std::atomic<bool> g_signalAfterKeloRegistration{false};

bool FromKelo(void* dso) {
  Dl_info in{}, kelo{};
  void* registryCode = dlsym(RTLD_DEFAULT, "_ZN4kelo11SyncManager11getInstanceEv");
  return registryCode != nullptr && dladdr(dso, &in) != 0 && dladdr(registryCode, &kelo) != 0 &&
         in.dli_fbase == kelo.dli_fbase;
}

}  // namespace

// Every exit handler of the process is registered through here (std::atexit
// calls it, in glibc and bionic alike), ahead of the C library's own.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dso) {
  using Register = int (*)(void (*)(void*), void*, void*);
  static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
  const int status = next(handler, argument, dso);
  if (g_countKeloRegistrations && FromKelo(dso)) {
    ++g_keloRegistrations;
    if (g_signalAfterKeloRegistration.exchange(false)) raise(SIGUSR1);
  }
  return status;
}

// Every fork handler of the process is registered through here (pthread_atfork
// calls it, in glibc and bionic alike). libkelo.so's are counted from the
// start: it registers its one as it is loaded. Not under ThreadSanitizer,
// whose runtime is not yet ready when libkelo.so is loaded.
std::atomic<int> g_keloForkHandlers{0};

#if !KELO_TEST_THREAD_SANITIZER
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso) {
  using Register = int (*)(void (*)(), void (*)(), void (*)(), void*);
  static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__register_atfork"));
  const int status = next(prepare, parent, child, dso);
  if (FromKelo(dso)) ++g_keloForkHandlers;
  return status;
}
#endif

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::ChildResult;
using kelo_test::Describe;
using kelo_test::RunInChild;

void WriteAll(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

// Futures the child keeps until after the registry is gone. Built before
// main, so destroyed after every exit handler that main registers.
std::shared_future<VdrSyncCode> g_openFuture;
std::shared_future<VdrSyncCode> g_abandonedFuture;
std::atomic<int> g_waiterSaw{-1};
int g_resultFd = -1;
kelo_test::SinkCapture* g_capture = nullptr;  // never freed: it must outlive every exit handler

int ValueOrMinusOne(const std::shared_future<VdrSyncCode>& future) {
  return kelo_test::IsReady(future) ? static_cast<int>(future.get()) : -1;
}

// Registered before the registry exists, so it runs after its destructor.
void ReportAfterRegistry() {
  kelo_test::PollWithinBound([] { return g_waiterSaw >= 0; });
  const size_t lines = g_capture->Stop().size();
  WriteAll(g_resultFd, "open=" + std::to_string(ValueOrMinusOne(g_openFuture)) +
                           " abandoned=" + std::to_string(ValueOrMinusOne(g_abandonedFuture)) +
                           " waiter=" + std::to_string(g_waiterSaw.load()) +
                           " log lines=" + std::to_string(lines));
}

// The registry's destructor writes no log line and breaks no promise.
TEST(SyncManagerLifetime, process_exit_releases_consumers_with_2) {
  const ChildResult result = RunInChild([](int fd) {
    g_resultFd = fd;
    g_capture = new kelo_test::SinkCapture;
    std::atexit(ReportAfterRegistry);
    auto& registry = SyncManager::getInstance();
    g_openFuture = registry.getFuture(1).second;
    {
      auto producer = registry.getPromise(2);  // taken, then abandoned
      g_abandonedFuture = registry.getFuture(2).second;
    }
    std::thread([future = g_openFuture] {
      if (kelo_test::BecomesReady(future)) g_waiterSaw = static_cast<int>(future.get());
    }).detach();
    // A process that has forked still ends its own sync points at exit.
    const pid_t child = fork();
    if (child == 0) std::_Exit(0);
    waitpid(child, nullptr, 0);
    // exit() with the waiter blocked and both entries still registered.
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "open=2 abandoned=2 waiter=2 log lines=0") << Describe(result);
}

// A producer that holds its promise forever keeps its consumer waiting; the
// process still exits cleanly around both threads.
TEST(SyncManagerLifetime, process_exit_with_a_producer_that_never_sets_exits_cleanly) {
  const ChildResult result = RunInChild([](int fd) {
    auto& registry = SyncManager::getInstance();
    auto promise = registry.getPromise(5).second;
    auto future = registry.getFuture(5).second;
    std::atomic<bool> waiting{false};
    std::thread([future, &waiting] {
      waiting = true;
      future.wait();  // never satisfied
    }).detach();
    std::thread([promise] { pause(); }).detach();
    while (!waiting) std::this_thread::yield();
    WriteAll(fd, "exiting");
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "exiting");
}

// set_value_at_thread_exit stores a value that becomes ready only when the
// thread ends. If the last handle goes before that (the thread's own handle
// goes when its function returns), the registry sees no value, sets 2, and
// the promise refuses the second value: the process ends, as SyncManager.h
// says. A handle kept beyond the thread's end lets the value through.
TEST(SyncManagerLifetime, value_set_at_thread_exit_needs_a_handle_beyond_the_thread) {
  for (bool keepHandle : {false, true}) {
    SCOPED_TRACE(keepHandle ? "a handle kept by the joining thread" : "no handle left");
    const ChildResult result = RunInChild([keepHandle](int fd) {
      SyncManager registry;
      auto future = registry.getFuture(1).second;
      auto promise = registry.getPromise(1).second;
      const SyncManager::PromiseHandle kept = keepHandle ? promise : nullptr;
      std::thread([promise = std::move(promise), &registry] {
        promise->set_value_at_thread_exit(static_cast<VdrSyncCode>(9));
        kelo_test::SinkCapture quiet;
        registry.destoryNode(1);  // a taken entry: the value is left to the producer
      }).join();
      WriteAll(fd, "value=" + std::to_string(ValueOrMinusOne(future)));
    });
    if (keepHandle) {
      EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
      EXPECT_EQ(result.output, "value=9") << Describe(result);
    } else {
      EXPECT_EQ(result.signal, SIGABRT) << Describe(result);
    }
  }
}

// Consumers that the exit wakes call straight back into the registry, on
// their own threads, while the process goes on exiting: each ends its own
// sync point and opens another. None of them may touch a destroyed registry
// (AddressSanitizer reports it; bionic aborts), and each wakes with 2.
constexpr int kExitConsumers = 64;
std::atomic<int> g_consumersStarted{0};
std::atomic<int> g_consumersDone{0};
std::atomic<int> g_consumersWokeWith2{0};

void ReportConsumersAfterRegistry() {
  const bool allDone = kelo_test::PollWithinBound([] { return g_consumersDone == kExitConsumers; });
  const std::vector<kelo_test::SinkLine> lines = g_capture->Stop();
  WriteAll(g_resultFd, std::string(allDone ? "" : "not all done; ") +
                           "woke with 2=" + std::to_string(g_consumersWokeWith2.load()) +
                           " log lines=" + std::to_string(lines.size()));
}

TEST(SyncManagerLifetime, consumers_woken_by_the_exit_call_back_into_a_working_registry) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ChildResult result = RunInChild([](int fd) {
      g_resultFd = fd;
      g_capture = new kelo_test::SinkCapture;
      std::atexit(ReportConsumersAfterRegistry);
      auto& registry = SyncManager::getInstance();
      for (std::uint64_t id = 1; id <= kExitConsumers; ++id) {
        std::thread([&registry, id] {
          const auto future = registry.getFuture(id).second;
          ++g_consumersStarted;
          if (kelo_test::BecomesReady(future) && future.get() == VdrSyncCode::kTornDown) {
            ++g_consumersWokeWith2;
          }
          registry.destoryNode(id);  // no entry left: a "fetch false" line on each sink
          registry.getFuture(id + 1000);
          ++g_consumersDone;
        }).detach();
      }
      kelo_test::PollWithinBound([] { return g_consumersStarted == kExitConsumers; });
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output, "woke with 2=64 log lines=128") << Describe(result);
  }
}

// A thread asks for the agency over and over while the process exits. The
// agency lock and the holder outlive every exit handler; once the holder has
// let go of its agency, the thread gets empty handles.
std::atomic<bool> g_emptyAfterExit{false};
std::atomic<bool> g_agencyLoopRunning{false};

void ReportAgencyAfterHolder() {
  const bool empty = kelo_test::PollWithinBound([] { return g_emptyAfterExit.load(); });
  WriteAll(g_resultFd, empty ? "empty handle after exit" : "no empty handle after exit");
}

TEST(SyncManagerLifetime, agency_calls_during_exit_get_an_empty_handle) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ChildResult result = RunInChild([](int fd) {
      g_resultFd = fd;
      std::atexit(ReportAgencyAfterHolder);
      auto& holder = kelo::DfxMonitorAgency::GetInstance();
      std::thread([&holder] {
        for (;;) {
          const bool empty = holder.GetEventAgency() == nullptr;
          if (!g_agencyLoopRunning) g_agencyLoopRunning = !empty;
          if (g_agencyLoopRunning && empty) g_emptyAfterExit = true;
        }
      }).detach();
      kelo_test::PollWithinBound([] { return g_agencyLoopRunning.load(); });
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output, "empty handle after exit") << Describe(result);
  }
}

// A promise moved out of its handle leaves the handle without one. When the
// last handle goes before the promise's new owner has set its value, the
// registry cannot set 2 there and the process ends, as SyncManager.h says
// beside getPromise. Passing the handle on instead lets the value through.
TEST(SyncManagerLifetime, a_promise_moved_out_of_its_handle_ends_the_process) {
  for (bool moveOut : {true, false}) {
    SCOPED_TRACE(moveOut ? "the promise moved out" : "the handle passed on");
    const ChildResult result = RunInChild([moveOut](int fd) {
      SyncManager registry;
      auto future = registry.getFuture(1).second;
      auto handle = registry.getPromise(1).second;
      std::promise<void> go;
      std::thread worker;
      if (moveOut) {
        worker = std::thread([promise = std::move(*handle), ready = go.get_future()]() mutable {
          ready.wait_for(kelo_test::kWakeBound);
          promise.set_value(static_cast<VdrSyncCode>(9));
        });
      } else {
        worker = std::thread([handle, ready = go.get_future()] {
          ready.wait_for(kelo_test::kWakeBound);
          handle->set_value(static_cast<VdrSyncCode>(9));
        });
      }
      handle.reset();
      {
        kelo_test::SinkCapture quiet;
        registry.destoryNode(1);  // drops the registry's handle: the last one if moved out
      }
      go.set_value();
      worker.join();
      WriteAll(fd, "value=" + std::to_string(ValueOrMinusOne(future)));
    });
    if (moveOut) {
      EXPECT_EQ(result.signal, SIGABRT) << Describe(result);
    } else {
      EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
      EXPECT_EQ(result.output, "value=9") << Describe(result);
    }
  }
}

// Forks a child that calls exit(0) at once. Whether it ended so within
// kWakeBound; a child still there then is killed.
bool ForkedChildExitsAtOnce() {
  const pid_t pid = fork();
  if (pid == 0) std::exit(0);
  if (pid < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kelo_test::kWakeBound;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    usleep(1000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A thread keeps a lock busy while the main thread forks children that exit
// at once: one service's lock, or a promise's own state lock (libc++ takes it
// to look at a future; libstdc++ reads an atomic). A lock the thread held at a
// fork stays held in that child for good (the thread does not exist there):
// the child's exit must not wait for it, whatever fork handlers run first. In
// the last case a fork handler registered before the library's singletons
// exits in every child before any later handler could run. The calls in the
// loop allocate nothing, so that no allocator's own lock (a sanitizer's,
// which is not safe across fork) is held at a fork either.
std::atomic<bool> g_exitInForkHandler{false};

TEST(SyncManagerLifetime, a_forked_child_exits_at_once_while_another_thread_holds_a_lock) {
  enum class Busy { kRegistry, kAgency, kPolledFuture };
  constexpr int kChildren = 20;
  for (const Busy busy : {Busy::kRegistry, Busy::kAgency, Busy::kPolledFuture}) {
    SCOPED_TRACE(busy == Busy::kRegistry ? "getFuture in a loop"
                 : busy == Busy::kAgency ? "GetEventAgency in a loop"
                                         : "a future polled, and a fork handler that exits");
    const ChildResult result = RunInChild([busy](int fd) {
      if (busy == Busy::kPolledFuture) {
        pthread_atfork(nullptr, nullptr, [] {
          if (g_exitInForkHandler) std::exit(0);
        });
        g_exitInForkHandler = true;
      }
      auto& registry = SyncManager::getInstance();
      auto& holder = kelo::DfxMonitorAgency::GetInstance();
      for (std::uint64_t id = 0; id < 100; ++id) registry.getFuture(id);
      holder.GetEventAgency();
      const SyncManager::SharedFuture polled = registry.getFuture(0).second;
      std::atomic<bool> running{false};
      std::thread([&] {
        for (std::uint64_t id = 0;; id = (id + 1) % 100) {
          if (busy == Busy::kAgency) {
            holder.GetEventAgency();
          } else if (busy == Busy::kRegistry) {
            registry.getFuture(id);
          } else {
            polled.wait_for(std::chrono::seconds(0));
          }
          running = true;
        }
      }).detach();
      kelo_test::PollWithinBound([&] { return running.load(); });
      int hung = 0;
      // The first that hangs says enough, within the child's own bound.
      for (int child = 0; child < kChildren && hung == 0; ++child)
        hung += !ForkedChildExitsAtOnce();
      WriteAll(fd, "children that did not exit at once: " + std::to_string(hung));
      std::_Exit(0);  // the looping thread still uses the locals
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output, "children that did not exit at once: 0") << Describe(result);
  }
}

// A child of vfork shares its parent's memory until it execs or exits; one
// whose exec failed and that calls exit() runs the exit handlers there. It
// must leave the parent's registry as it is: the entry still open, its
// consumer not woken.
TEST(SyncManagerLifetime, a_vfork_child_that_exits_leaves_the_parents_registry_as_it_is) {
  const ChildResult result = RunInChild([](int fd) {
    auto& registry = SyncManager::getInstance();
    const SyncManager::SharedFuture future = registry.getFuture(7).second;
    const pid_t child = vfork();
    if (child == 0) {
      execl("/nonexistent/kelo-child", "kelo-child", static_cast<char*>(nullptr));
      std::exit(0);
    }
    waitpid(child, nullptr, 0);
    WriteAll(fd, registry.dump() + " ready=" + std::to_string(kelo_test::IsReady(future)));
    // The child ran the process's exit handlers in this memory: nothing of
    // them may run again.
    std::_Exit(0);
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "size:1,content:(7 0) ready=0") << Describe(result);
}

// exit() from a signal handler while a singleton is being built, after its
// exit handler is registered and before the one-time initialisation ends: the
// handler must not re-enter that initialisation (the C++ runtime aborts
// there). The signal comes right after libkelo.so registers the handler.
TEST(SyncManagerLifetime, exit_from_a_signal_while_a_singleton_is_being_built_ends_the_process) {
  if (kelo_test::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer reports the exit from a signal handler itself, which this "
                    "scenario makes on purpose";
  }
  for (const bool registry : {true, false}) {
    SCOPED_TRACE(registry ? "SyncManager::getInstance" : "DfxMonitorAgency::GetInstance");
    const ChildResult result = RunInChild([registry](int fd) {
      g_resultFd = fd;
      signal(SIGUSR1, [](int) {
        WriteAll(g_resultFd, "exit from the handler");
        std::exit(0);
      });
      g_countKeloRegistrations = true;
      g_signalAfterKeloRegistration = true;
      if (registry) {
        SyncManager::getInstance();
      } else {
        kelo::DfxMonitorAgency::GetInstance();
      }
      WriteAll(fd, "built without the signal");
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output, "exit from the handler") << Describe(result);
  }
}

// Each singleton registers one exit handler, however many threads build and
// use it at once, and no fork handler: the library's one was registered as it
// was loaded (registering one while a singleton is built could wait on a fork
// running on another thread, whose handlers wait on the build).
TEST(SyncManagerLifetime, each_singleton_registers_one_exit_handler) {
  if (kelo_test::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's own atexit, which libkelo.so links to there, registers "
                    "past this executable's __cxa_atexit";
  }
  const ChildResult result = RunInChild([](int fd) {
    g_countKeloRegistrations = true;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([] {
        for (int call = 0; call < 100; ++call) {
          SyncManager::getInstance();
          kelo::DfxMonitorAgency::GetInstance();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    WriteAll(fd, "exit handlers registered: " + std::to_string(g_keloRegistrations.load()) +
                     ", fork handlers: " + std::to_string(g_keloForkHandlers.load()));
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "exit handlers registered: 2, fork handlers: 1") << Describe(result);
}

// The exit releases' bounded lock: it gives up on a lock held past its bound
// and reports so, and takes a free one.
TEST(ExitLockBound, gives_up_on_a_held_lock_and_takes_a_free_one) {
  std::mutex mutex;
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(mutex);
    locked.set_value();
    release.get_future().wait_for(kelo_test::kWakeBound);
  });
  const bool holding =
      locked.get_future().wait_for(kelo_test::kWakeBound) == std::future_status::ready;
  const auto start = std::chrono::steady_clock::now();
  const bool taken = holding && kelo::internal::LockWithinExitBound(mutex);
  const auto waited = std::chrono::steady_clock::now() - start;
  if (taken) mutex.unlock();
  release.set_value();
  holder.join();
  ASSERT_TRUE(holding) << "the holder thread did not take the lock";
  EXPECT_FALSE(taken) << "reported a lock that another thread holds as taken";
  EXPECT_GE(waited, kelo::internal::kExitLockBound);
  ASSERT_TRUE(kelo::internal::LockWithinExitBound(mutex));
  mutex.unlock();
}

// exit() from a signal handler that interrupts the registry while the
// interrupted thread holds its lock: the exit release cannot take the lock,
// gives up within its bound and the process ends. The calls allocate
// nothing and write nothing, so no other exit handler waits on the
// interrupted thread either.
TEST(SyncManagerLifetime, exit_from_a_signal_handler_inside_a_registry_call_ends_the_process) {
  if (kelo_test::kThreadSanitizer) {
    GTEST_SKIP()
        << "ThreadSanitizer reports the exit from a signal handler itself (the exit "
           "handlers' calls are not async-signal-safe), which this scenario makes on purpose";
  }
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ChildResult result = RunInChild([run](int fd) {
      auto& registry = SyncManager::getInstance();
      for (std::uint64_t id = 0; id < 100; ++id) registry.getFuture(id);
      WriteAll(fd, "calling in");
      signal(SIGALRM, [](int) { std::exit(0); });
      itimerval timer{};
      timer.it_value.tv_usec = 2000 + 397 * run;
      setitimer(ITIMER_REAL, &timer, nullptr);
      for (std::uint64_t id = 0;; id = (id + 1) % 100) registry.getFuture(id);
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output, "calling in") << Describe(result);
  }
}

// A release that gives up, because another thread holds the registry lock
// past the bound (its teardown blocked in a sink), leaves the registry as it
// was: its sync points open and the registry not closed. The sink is the
// diagnostics stand-in on standard output, a pipe filled up beforehand; the
// teardown's Android line, on standard error, shows that it holds the lock.
int g_blockedStdout = -1;
std::atomic<bool> g_teardownDone{false};

void DrainIntoNothing(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

void UnblockTheSinkAndAsk() {
  const bool unblocked = kelo_test::PollWithinBound([] {
    DrainIntoNothing(g_blockedStdout);
    return g_teardownDone.load();
  });
  const bool taken = SyncManager::getInstance().getPromise(6).first;
  WriteAll(g_resultFd, "sink unblocked=" + std::to_string(unblocked) + " open sync point ended=" +
                           std::to_string(kelo_test::IsReady(g_openFuture)) +
                           " new promise handed out=" + std::to_string(taken));
}

TEST(SyncManagerLifetime, a_release_that_gives_up_leaves_the_registry_open) {
  const ChildResult result = RunInChild([](int fd) {
    g_resultFd = fd;
    std::atexit(UnblockTheSinkAndAsk);  // runs after the release
    auto& registry = SyncManager::getInstance();
    g_openFuture = registry.getFuture(1).second;
    registry.getFuture(2);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0) {
      std::_Exit(3);
    }
    g_blockedStdout = out[0];
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
    const char filler[512] = {};
    while (write(STDOUT_FILENO, filler, sizeof filler) > 0) {
    }
    fcntl(STDOUT_FILENO, F_SETFL, 0);
    std::thread([&registry] {
      registry.destoryNode(2);
      g_teardownDone = true;
    }).detach();
    std::string android;
    kelo_test::PollWithinBound([&] {
      char buffer[256];
      ssize_t got = 0;
      while ((got = read(err[0], buffer, sizeof buffer)) > 0) android.append(buffer, got);
      return android.find("destory 2 ") != std::string::npos;
    });
    if (android.find("destory 2 ") == std::string::npos) WriteAll(fd, "teardown not seen; ");
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "sink unblocked=1 open sync point ended=0 new promise handed out=1")
      << Describe(result);
}

// The exit release runs while threads call every locking call of the
// registry: it takes the registry lock like them (ThreadSanitizer reports a
// release that does not), and the calls after it find a working registry.
TEST(SyncManagerLifetime, the_exit_release_runs_against_threads_calling_in) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ChildResult result = RunInChild([](int fd) {
      g_capture = new kelo_test::SinkCapture;  // the teardown lines, kept out of the output
      auto& registry = SyncManager::getInstance();
      constexpr int kThreads = 6;
      std::atomic<int> running{0};
      for (int thread = 0; thread < kThreads; ++thread) {
        std::thread([&registry, &running, thread] {
          bool counted = false;
          for (std::uint64_t round = 0;; ++round) {
            const std::uint64_t id = thread * 1000 + round % 50;
            registry.getFuture(id);
            auto [taken, promise] = registry.getPromise(id + 100);
            if (taken) promise->set_value(VdrSyncCode::kOk);
            registry.dump();
            if (round % 7 == 0) registry.destoryNode(id);
            if (round % 101 == 0) registry.destoryAll();
            if (!counted) counted = (++running, true);
          }
        }).detach();
      }
      kelo_test::PollWithinBound([&] { return running == kThreads; });
      WriteAll(fd, "exiting");
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output, "exiting") << Describe(result);
  }
}

// A process that is given the builder's process id is not the builder. In a
// fresh pid namespace, so that the ids are ours to hand out: once as the id 1
// of a nested namespace (the builder being the first process of its own),
// once as the builder's id handed back through ns_last_pid after the builder
// has ended. Each process that exits reports, after the singletons' exit
// handlers, whether its copy of an open sync point was ended and whether its
// holder still has the agency: the builder's were released, the impostor's
// are left as they were. The processes of these namespaces end with _Exit
// once they have reported: LeakSanitizer's own exit check cannot run there.
const char* g_role = "builder";

void Report() {
  const bool agency = kelo::DfxMonitorAgency::GetInstance().GetEventAgency() != nullptr;
  WriteAll(g_resultFd, std::string(g_role) +
                           " ended=" + std::to_string(kelo_test::IsReady(g_openFuture)) +
                           " agency=" + std::to_string(agency) + "; ");
}

void ReportRelease() {
  Report();
  std::_Exit(0);
}

// Builds both singletons, with an open sync point, in this process.
void BuildWithAnOpenSyncPoint() {
  std::atexit(ReportRelease);  // registered first: runs after their exit handlers
  g_openFuture = SyncManager::getInstance().getFuture(1).second;
  kelo::DfxMonitorAgency::GetInstance().GetEventAgency();
}

// Waits for every child of this process, within kWakeBound.
void ReapChildren() {
  kelo_test::PollWithinBound([] {
    pid_t reaped = 0;
    while ((reaped = waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    return reaped < 0 && errno == ECHILD;
  });
}

// The builder is the first process of its namespace; its child in a nested
// one is given the id 1 as well.
void NestedNamespaceImpostor() {
  BuildWithAnOpenSyncPoint();
  if (unshare(CLONE_NEWPID) != 0) {
    WriteAll(g_resultFd, std::string("skipped: no nested pid namespace: ") + strerror(errno));
    std::_Exit(0);
  }
  if (fork() == 0) {  // the id 1 of the nested namespace
    g_role = getpid() == 1 ? "impostor" : "a child given another id";
    std::exit(0);
  }
  ReapChildren();
  std::exit(0);
}

// The same with vfork, whose child runs no fork handler and runs the exit
// handlers in the builder's own memory: what the builder finds afterwards is
// what the child left.
void NestedNamespaceVforkImpostor() {
  BuildWithAnOpenSyncPoint();
  if (unshare(CLONE_NEWPID) != 0) {
    WriteAll(g_resultFd, std::string("skipped: no nested pid namespace: ") + strerror(errno));
    std::_Exit(0);
  }
  const pid_t child = vfork();
  if (child == 0) {
    g_role = "impostor";
    std::exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
  g_role = "builder after it";
  Report();
  std::_Exit(0);
}

void ReusedPidImpostor() {
  const pid_t builder = fork();
  if (builder != 0) return ReapChildren();  // the namespace's first process reaps all
  BuildWithAnOpenSyncPoint();
  const pid_t builderId = getpid();
  if (fork() != 0) std::exit(0);
  // The builder's child: once the builder has ended and been reaped, its id
  // is handed to a child of this one.
  kelo_test::PollWithinBound([builderId] { return kill(builderId, 0) != 0 && errno == ESRCH; });
  const int lastPid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
  const std::string before = std::to_string(builderId - 1);
  if (lastPid < 0 || write(lastPid, before.data(), before.size()) < 0) {
    WriteAll(g_resultFd, std::string("skipped: ns_last_pid not writable: ") + strerror(errno));
    std::_Exit(0);
  }
  close(lastPid);
  if (fork() == 0) {
    g_role = getpid() == builderId ? "impostor" : "a child given another id";
    std::exit(0);
  }
  ReapChildren();
  std::_Exit(0);
}

// A child made by a raw clone runs no fork handler and, without CLONE_VM,
// runs on a copy of this process's memory, as after fork.
long RawClone() { return syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr); }

// Makes `id` the next process id of the caller's pid namespace.
bool GiveNextId(long id) {
  const int lastPid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
  const std::string before = std::to_string(id - 1);
  const bool given = lastPid >= 0 && write(lastPid, before.data(), before.size()) > 0;
  if (lastPid >= 0) close(lastPid);
  if (!given)
    WriteAll(g_resultFd, std::string("skipped: ns_last_pid not writable: ") + strerror(errno));
  return given;
}

// Leaves /proc behind in a mount namespace of its own (private, so that
// nothing outside it changes).
bool LoseProc() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      umount2("/proc", MNT_DETACH) != 0) {
    WriteAll(g_resultFd, std::string("skipped: /proc not left: ") + strerror(errno));
    return false;
  }
  return true;
}

long g_builderId = 0;

void ExitAsImpostor(bool withoutProc) {
  g_role =
      kelo::internal::CurrentProcess() == g_builderId ? "impostor" : "a child given another id";
  if (withoutProc && !LoseProc()) std::_Exit(0);
  std::exit(0);
}

// The builder has a parent it can see. A descendant in a nested pid
// namespace of the builder's making, made by raw clones, is given the
// builder's id there while the builder lives: made by that namespace's first
// process, it sees a parent; made by the builder, it sees none (its parent is
// outside its namespace), and it leaves /proc before it exits, so that only
// the parent it cannot see tells it apart.
void NestedNamespaceRawCloneImpostor(bool byTheBuilder) {
  if (kelo_test::kThreadSanitizer) {
    WriteAll(g_resultFd, "skipped: ThreadSanitizer's runtime does not follow a raw clone");
    return;
  }
  const pid_t builder = fork();
  if (builder != 0) return ReapChildren();
  BuildWithAnOpenSyncPoint();
  g_builderId = kelo::internal::CurrentProcess();
  int ready[2], done[2];
  if (unshare(CLONE_NEWPID) != 0 || pipe(ready) != 0 || pipe(done) != 0) {
    WriteAll(g_resultFd, std::string("skipped: no nested pid namespace: ") + strerror(errno));
    std::_Exit(0);
  }
  const long first = RawClone();  // the id 1 of the nested namespace
  if (first == 0) {
    if (!GiveNextId(g_builderId)) std::_Exit(0);
    if (!byTheBuilder) {
      const long impostor = RawClone();
      if (impostor == 0) ExitAsImpostor(false);
      if (impostor > 0) waitpid(static_cast<pid_t>(impostor), nullptr, 0);
      std::_Exit(0);
    }
    close(done[1]);
    char byte = 0;
    if (write(ready[1], &byte, 1) != 1) std::_Exit(0);
    (void)!read(done[0], &byte, 1);  // the namespace lives until the builder is done
    std::_Exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char byte = 0;
  if (byTheBuilder && first > 0 && read(ready[0], &byte, 1) == 1) {
    const long impostor = RawClone();
    if (impostor == 0) ExitAsImpostor(true);
    if (impostor > 0) waitpid(static_cast<pid_t>(impostor), nullptr, 0);
  }
  close(done[1]);
  if (first > 0) waitpid(static_cast<pid_t>(first), nullptr, 0);
  std::exit(0);
}

// A builder that is its namespace's first process and cannot read /proc at
// all forks a child that is the id 1 of a nested namespace: the same id, no
// parent in sight for either, and no namespace to compare. The child's fork
// count tells it apart.
void NestedNamespaceForkWithoutProc() {
  if (!LoseProc()) std::_Exit(0);
  NestedNamespaceImpostor();
}

// A builder that is its namespace's first process, and so sees no parent,
// cannot tell itself from a descendant without /proc once it has lost it:
// its release does not run.
void FirstOfItsNamespaceWithoutProc() {
  BuildWithAnOpenSyncPoint();
  if (!LoseProc()) std::_Exit(0);
  std::exit(0);
}

TEST(SyncManagerLifetime, the_exit_release_runs_only_in_the_builder_not_in_a_process_given_its_id) {
  struct Case {
    const char* name;
    void (*run)();
    const char* expected;
  };
  std::string skipped;
  for (const Case& scenario : {
           Case{"the id 1 of a nested pid namespace", NestedNamespaceImpostor,
                "impostor ended=0 agency=1; builder ended=1 agency=0; "},
           Case{"the id 1 of a nested pid namespace, by vfork", NestedNamespaceVforkImpostor,
                "impostor ended=0 agency=1; builder after it ended=0 agency=1; "},
           Case{"the builder's id handed back after it ended", ReusedPidImpostor,
                "builder ended=1 agency=0; impostor ended=0 agency=1; "},
           Case{"the builder's id in a nested namespace, a parent in sight",
                [] { NestedNamespaceRawCloneImpostor(false); },
                "impostor ended=0 agency=1; builder ended=1 agency=0; "},
           Case{"the builder's id in a nested namespace, no parent in sight, no /proc",
                [] { NestedNamespaceRawCloneImpostor(true); },
                "impostor ended=0 agency=1; builder ended=1 agency=0; "},
           Case{"the id 1 of a nested pid namespace by fork, no /proc at all",
                NestedNamespaceForkWithoutProc,
                "impostor ended=0 agency=1; builder ended=1 agency=0; "},
           Case{"the first process of its namespace, without /proc at exit",
                FirstOfItsNamespaceWithoutProc, "builder ended=0 agency=1; "},
       }) {
    SCOPED_TRACE(scenario.name);
    const ChildResult result = RunInChild([&scenario](int fd) {
      g_resultFd = fd;
      if (unshare(CLONE_NEWPID) != 0) {
        WriteAll(fd, std::string("skipped: no pid namespace: ") + strerror(errno));
        return;
      }
      const pid_t first = fork();  // the id 1 of the new namespace
      if (first == 0) {
        scenario.run();
        std::_Exit(0);
      }
      if (first > 0) waitpid(first, nullptr, 0);
      std::_Exit(0);  // no process can be made in the namespace now, not even LeakSanitizer's
    });
    if (result.output.rfind("skipped: ", 0) == 0) {
      skipped += std::string(scenario.name) + ": " + result.output + "; ";
      continue;
    }
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output, scenario.expected) << Describe(result);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A builder that can no longer read /proc at exit (it unmounted it in a mount
// namespace of its own, as a sandboxed process may) is still the builder: its
// release runs. A builder with a parent it can see needs no /proc at all.
TEST(SyncManagerLifetime, a_builder_without_proc_at_exit_still_releases) {
  const ChildResult result = RunInChild([](int fd) {
    g_resultFd = fd;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      WriteAll(fd, std::string("skipped: no mount namespace: ") + strerror(errno));
      std::_Exit(0);
    }
    BuildWithAnOpenSyncPoint();
    if (umount2("/proc", MNT_DETACH) != 0) {
      WriteAll(fd, std::string("skipped: /proc not unmounted: ") + strerror(errno));
      std::_Exit(0);
    }
  });
  if (result.output.rfind("skipped: ", 0) == 0) GTEST_SKIP() << result.output;
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "builder ended=1 agency=0; ") << Describe(result);
}

// A singleton that a child of fork builds itself is that child's: its exit
// releases it, while the one its parent built stays as it was.
TEST(SyncManagerLifetime, a_singleton_a_forked_child_builds_itself_is_released_at_its_exit) {
  for (const bool childBuildsRegistry : {true, false}) {
    SCOPED_TRACE(childBuildsRegistry ? "the parent built the holder, the child the registry"
                                     : "the parent built the registry, the child the holder");
    const ChildResult result = RunInChild([childBuildsRegistry](int fd) {
      g_resultFd = fd;
      if (childBuildsRegistry) {
        kelo::DfxMonitorAgency::GetInstance().GetEventAgency();
      } else {
        g_openFuture = SyncManager::getInstance().getFuture(1).second;
      }
      const pid_t child = fork();
      if (child == 0) {
        g_role = "child";
        std::atexit(ReportRelease);  // before the child's own singleton: runs after its release
        if (childBuildsRegistry) {
          g_openFuture = SyncManager::getInstance().getFuture(1).second;
        } else {
          kelo::DfxMonitorAgency::GetInstance().GetEventAgency();
        }
        std::exit(0);
      }
      if (child > 0) waitpid(child, nullptr, 0);
      std::_Exit(0);  // the parent's own release is another test's
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output,
              childBuildsRegistry ? "child ended=1 agency=1; " : "child ended=0 agency=0; ")
        << Describe(result);
  }
}

// A producer that comes after its sync point has ended. One that keeps only a
// weak pointer to its promise handle, so as not to keep the sync point alive,
// finds no promise, whether its owner ended it or the process's exit did: the
// entry's handle was the last, and going it set 2 (an exit that kept that
// handle and set 2 through it would hand the producer a promise that already
// holds a value, and its set_value would end the process). One that holds its
// handle through the exit and lets go without a value then sets 2 as it goes,
// so its consumer wakes (an exit that kept a handle of its own would leave the
// consumer waiting for good).
std::weak_ptr<std::promise<VdrSyncCode>> g_watchedPromise;
SyncManager::PromiseHandle g_heldPromise;

void SetThroughTheWatch() {
  const SyncManager::PromiseHandle promise = g_watchedPromise.lock();
  if (promise != nullptr) promise->set_value(static_cast<VdrSyncCode>(9));
  WriteAll(g_resultFd, "promise found=" + std::to_string(promise != nullptr) +
                           " consumer got=" + std::to_string(ValueOrMinusOne(g_abandonedFuture)));
}

void LetGoOfTheHeldPromise() {
  g_heldPromise.reset();
  WriteAll(g_resultFd, "consumer got=" + std::to_string(ValueOrMinusOne(g_abandonedFuture)));
}

TEST(SyncManagerLifetime, a_producer_after_its_sync_point_ended_finds_no_promise_or_sets_2) {
  enum class Producer { kWatchesEndedByOwner, kWatchesEndedByExit, kHoldsThroughExitLetsGo };
  struct Case {
    const char* name;
    Producer producer;
    const char* expected;
  };
  for (const Case& scenario : {
           Case{"watches, its owner ends it", Producer::kWatchesEndedByOwner,
                "promise found=0 consumer got=2"},
           Case{"watches, the exit ends it", Producer::kWatchesEndedByExit,
                "promise found=0 consumer got=2"},
           Case{"holds it through the exit, then lets go", Producer::kHoldsThroughExitLetsGo,
                "consumer got=2"},
       }) {
    SCOPED_TRACE(scenario.name);
    const ChildResult result = RunInChild([&scenario](int fd) {
      g_resultFd = fd;
      // Registered before the registry is built, so run after its release.
      if (scenario.producer == Producer::kWatchesEndedByExit) std::atexit(SetThroughTheWatch);
      if (scenario.producer == Producer::kHoldsThroughExitLetsGo)
        std::atexit(LetGoOfTheHeldPromise);
      auto& registry = SyncManager::getInstance();
      g_abandonedFuture = registry.getFuture(4).second;
      if (scenario.producer == Producer::kHoldsThroughExitLetsGo) {
        g_heldPromise = registry.getPromise(4).second;
        return;
      }
      g_watchedPromise = registry.getPromise(4).second;
      if (scenario.producer == Producer::kWatchesEndedByOwner) {
        {
          kelo_test::SinkCapture quiet;
          registry.destoryNode(4);
        }
        SetThroughTheWatch();
      }
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output, scenario.expected) << Describe(result);
  }
}

// A child made by a raw clone, which runs no fork handler and whose process
// id a C library that caches it (bionic) does not know of, leaves the
// registry it inherited as it is when it exits: the release reads the id
// from the kernel.
TEST(SyncManagerLifetime, a_child_of_a_raw_clone_that_exits_leaves_what_it_inherited) {
  if (kelo_test::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's runtime does not follow a process made by a raw clone";
  }
  const ChildResult result = RunInChild([](int fd) {
    g_resultFd = fd;
    BuildWithAnOpenSyncPoint();
    // No stack of its own and no shared memory: the child runs on a copy, as
    // after fork.
    const long child = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) {
      g_role = "raw clone child";
      std::exit(0);
    }
    if (child > 0) waitpid(static_cast<pid_t>(child), nullptr, 0);
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "raw clone child ended=0 agency=1; builder ended=1 agency=0; ")
      << Describe(result);
}

// The process exits on one thread while another has just built the registry,
// with nothing else ordering the two: the release still finds the instance
// and the process it was built in, and ends the thread's sync point (under
// ThreadSanitizer, a builder's id written after the instance is published
// is a data race reported here).
void ReportTheOtherThreadsSyncPoint() {
  const SyncManager::SharedFuture future = SyncManager::getInstance().getFuture(1).second;
  WriteAll(g_resultFd, "ended=" + std::to_string(kelo_test::IsReady(future)));
}

TEST(SyncManagerLifetime, an_exit_right_after_another_thread_built_the_registry_releases_it) {
  const ChildResult result = RunInChild([](int fd) {
    g_resultFd = fd;
    std::atexit(ReportTheOtherThreadsSyncPoint);  // runs after the release
    std::thread([] { SyncManager::getInstance().getFuture(1); }).detach();
    // A sleep, not a wait on the thread: nothing but the instance itself may
    // order the build before the exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "ended=1") << Describe(result);
}

// A worker built before the registry, so stopped and joined after its exit
// release, waits on one sync point after another, as a per-frame consumer
// does. The release wakes its wait; every sync point it opens after that has
// already ended, so it comes round to its stop flag and the join returns. Its
// stopper waits for three wakes first, so that a wait that never ends shows
// as a hung exit.
std::atomic<bool> g_workerStop{false};
std::atomic<bool> g_workerWaiting{false};
std::atomic<int> g_workerWakes{0};
std::thread* g_worker = nullptr;  // never freed: joined by an exit handler

void StopAndJoinTheWorker() {
  const bool woke = kelo_test::PollWithinBound([] { return g_workerWakes >= 3; });
  g_workerStop = true;
  g_worker->join();
  WriteAll(g_resultFd, woke ? "woke three times or more, joined" : "did not wake thrice, joined");
}

TEST(SyncManagerLifetime, a_worker_that_opens_sync_points_after_the_exit_release_is_joined) {
  const ChildResult result = RunInChild([](int fd) {
    g_resultFd = fd;
    std::atexit(StopAndJoinTheWorker);  // runs after the release
    SyncManager::getInstance();
    g_worker = new std::thread([] {
      for (std::uint64_t frame = 1; !g_workerStop; ++frame) {
        const SyncManager::SharedFuture future = SyncManager::getInstance().getFuture(frame).second;
        g_workerWaiting = true;
        future.wait();
        ++g_workerWakes;
      }
    });
    kelo_test::PollWithinBound([] { return g_workerWaiting.load(); });
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "woke three times or more, joined") << Describe(result);
}

// After the release the registry is closed: a consumer that comes late to a
// sync point whose producer still holds the promise gets that sync point's
// future and the producer's value, no second promise is handed out for it or
// for a new id, and a new id's future holds 2 at once. A registry a caller
// made itself is not closed.
SyncManager::PromiseHandle g_lateProducer;

SyncManager* g_ownRegistry = nullptr;  // never destroyed: used after the release

void AskAfterTheRelease() {
  const auto [ownTaken, ownPromise] = g_ownRegistry->getPromise(5);
  auto& registry = SyncManager::getInstance();
  const SyncManager::SharedFuture late = registry.getFuture(5).second;
  const bool takenRefused = !registry.getPromise(5).first;
  const auto [newTaken, newPromise] = registry.getPromise(6);
  const SyncManager::SharedFuture fresh = registry.getFuture(7).second;
  g_lateProducer->set_value(static_cast<VdrSyncCode>(9));
  WriteAll(g_resultFd, "late consumer got=" + std::to_string(ValueOrMinusOne(late)) +
                           " getPromise refused: taken id=" + std::to_string(takenRefused) +
                           " new id=" + std::to_string(!newTaken && newPromise == nullptr) +
                           "; a new id's future=" + std::to_string(ValueOrMinusOne(fresh)) + "; " +
                           registry.dump() + "; a caller's own registry hands out " +
                           std::to_string(ownTaken && ownPromise != nullptr));
}

TEST(SyncManagerLifetime, a_registry_released_at_exit_makes_no_new_sync_point) {
  const ChildResult result = RunInChild([](int fd) {
    g_resultFd = fd;
    std::atexit(AskAfterTheRelease);  // runs after the release
    g_ownRegistry = new SyncManager;
    g_lateProducer = SyncManager::getInstance().getPromise(5).second;
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output,
            "late consumer got=9 getPromise refused: taken id=1 new id=1; a new id's future=2; "
            "size:1,content:(5 1); a caller's own registry hands out 1")
      << Describe(result);
}

TEST(SyncManagerLifetime, first_use_from_many_threads_builds_one_instance) {
  const ChildResult result = RunInChild([](int fd) {
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::vector<const void*> registries(kThreads), holders(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        registries[i] = &SyncManager::getInstance();
        holders[i] = &kelo::DfxMonitorAgency::GetInstance();
      });
    }
    for (auto& thread : threads) thread.join();
    int distinctRegistries = 0, distinctHolders = 0;
    for (int i = 0; i < kThreads; ++i) {
      distinctRegistries += registries[i] != registries[0];
      distinctHolders += holders[i] != holders[0];
    }
    WriteAll(fd, "differing registries=" + std::to_string(distinctRegistries) +
                     " holders=" + std::to_string(distinctHolders));
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "differing registries=0 holders=0");
}

}  // namespace
