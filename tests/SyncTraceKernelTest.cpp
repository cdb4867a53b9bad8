// The kernel's own record of a sync point's life: the process registry
// traces through the host stand-in of the trace calls (libatrace_host.so)
// into a tracefs instance of this test's own, and the test reads the events
// back from that instance's buffer. It needs root and tracefs, and is skipped,
// saying which, where either is missing.
//
// Each case runs in a forked child that makes a mount namespace of its own
// (private, so that nothing outside it changes), mounts tracefs at
// /sys/kernel/tracing there if it is not mounted, makes the instance, and
// forks the traced process; it reads the instance's trace once that process
// has ended, then removes the instance. The top-level instance is never
// written to and none of its settings changes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "platform/Utils/SyncManager.h"
#include "platform/interfaces/Atrace.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TraceRecorder.h"

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::ChildResult;
using kelo_test::Describe;

constexpr const char* kTracefs = "/sys/kernel/tracing";
constexpr long kTracefsMagic = 0x74726163;  // TRACEFS_MAGIC

// An id above 2^32, so that the cookie, its low half, differs from it.
constexpr std::uint64_t kId = (std::uint64_t{1} << 32) + 42;

bool IsTracefs(const char* path) {
  struct statfs fs {};
  return statfs(path, &fs) == 0 && static_cast<long>(fs.f_type) == kTracefsMagic;
}

bool KernelHasTracefs() {
  std::ifstream filesystems("/proc/filesystems");
  std::string line;
  while (std::getline(filesystems, line)) {
    if (line.size() >= 7 && line.compare(line.size() - 7, 7, "tracefs") == 0) return true;
  }
  return false;
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool written =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return written;
}

void WriteAll(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The instance's events, a line each: the marker's text where the line is a
// tracing_mark_write event written by task `pid`, else the whole line
// (another task's or another event's, which no case expects). Comments left
// out; the first marker line as the kernel printed it in `first`.
std::string EventsOf(const std::string& trace, pid_t pid, std::string& first) {
  static constexpr char kMark[] = ": tracing_mark_write: ";
  std::istringstream lines(trace);
  std::string line, events;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t mark = line.find(kMark);
    // "<comm>-<tid> [cpu] ...": the task's id ends before the CPU column.
    const std::size_t cpu = line.rfind(" [", mark);
    std::string task = line.substr(0, cpu == std::string::npos ? 0 : cpu);
    task.erase(task.find_last_not_of(' ') + 1);
    const std::string tid = task.substr(task.rfind('-') + 1);
    if (mark == std::string::npos || tid != std::to_string(pid)) {
      events += line + "\n";
      continue;
    }
    if (first.empty()) first = line.substr(line.find_first_not_of(' '));
    events += line.substr(mark + sizeof kMark - 1) + "\n";
  }
  return events;
}

// A lifecycle, then destoryAll of an empty registry, on one thread, in a
// process that has not built the registry yet.
[[noreturn]] void RunLifecycle() {
  auto& registry = SyncManager::getInstance();
  const SyncManager::SharedFuture future = registry.getFuture(kId).second;
  registry.getPromise(kId).second->set_value(VdrSyncCode::kOk);
  if (future.wait_for(kelo_test::kWakeBound) != std::future_status::ready ||
      future.get() != VdrSyncCode::kOk) {
    std::_Exit(3);
  }
  registry.destoryNode(kId);
  registry.destoryAll();
  std::exit(0);  // the exit release: an empty registry, whose counter it sets to 0
}

// What the kernel records of RunLifecycle in process `pid` (for '@'): the
// sync point's slice, its counter and the producer's taken slice, its end,
// destoryAll's slice, and the counter as the exit release sets it.
std::string ExpectedEvents(pid_t pid) {
  static_assert(kId == 4294967338, "the events below name the id");
  std::string events =
      "S|@|SyncPoint 4294967338|42\n"
      "C|@|SyncPoints|1\n"
      "B|@|SyncPoint 4294967338 taken\n"
      "E|@\n"
      "F|@|SyncPoint 4294967338|42\n"
      "C|@|SyncPoints|0\n"
      "B|@|destoryAll\n"
      "E|@\n"
      "C|@|SyncPoints|0\n";
  for (std::size_t at = events.find('@'); at != std::string::npos; at = events.find('@', at)) {
    events.replace(at, 1, std::to_string(pid));
  }
  return events;
}

// Waits for `pid` at most kWakeBound, then kills it. Returns its status, or
// -1 where it had to be killed.
int WaitBounded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kelo_test::kWakeBound;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return status;
}

struct Case {
  const char* name;
  // KELO_TRACE_MARKER names the instance's marker; otherwise it is unset and
  // the instance is bound over /sys/kernel/tracing, where the stand-in looks
  // by itself.
  bool markerNamed;
};

// Runs in the forked child: writes "skipped: <why>", or "as expected\n<the
// first marker line as recorded>", or what differs.
void RecordInInstance(const Case& scenario, int fd) {
  if (unshare(CLONE_NEWNS) != 0) {
    const bool threaded = errno == EINVAL;
    WriteAll(fd, Errno("skipped: no mount namespace of its own (unshare(CLONE_NEWNS)") +
                     (threaded ? "; a process with threads of its own cannot have one)" : ")"));
    return;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    WriteAll(fd, Errno("skipped: mounts not made private"));
    return;
  }
  const bool mounted = !IsTracefs(kTracefs);
  if (mounted && mount("nodev", kTracefs, "tracefs", 0, nullptr) != 0) {
    WriteAll(fd, Errno("skipped: tracefs not mounted at /sys/kernel/tracing"));
    return;
  }
  const std::string instance =
      std::string(kTracefs) + "/instances/kelo_trace_test_" + std::to_string(getpid());
  if (mkdir(instance.c_str(), 0750) != 0) {
    WriteAll(fd, Errno("skipped: no tracefs instance made"));
    return;
  }
  std::string problem;
  // The default clock is per CPU: the events of a thread that moves between
  // CPUs would read out of order.
  if (!WriteText(instance + "/trace_clock", "global")) problem = Errno("trace_clock not set");
  const bool bound = !scenario.markerNamed && problem.empty();
  if (bound && mount(instance.c_str(), kTracefs, nullptr, MS_BIND, nullptr) != 0) {
    problem = Errno("instance not bound over /sys/kernel/tracing");
  }
  pid_t traced = -1;
  int status = -1;
  if (problem.empty()) {
    traced = fork();
    if (traced == 0) {
      if (scenario.markerNamed) {
        setenv("KELO_TRACE_MARKER", (instance + "/trace_marker").c_str(), 1);
      } else {
        unsetenv("KELO_TRACE_MARKER");
      }
      RunLifecycle();
    }
    status = traced > 0 ? WaitBounded(traced) : -1;
  }
  if (bound && umount2(kTracefs, 0) != 0) problem += Errno("; instance not unbound");
  const std::string trace = ReadAll(instance + "/trace");
  if (rmdir(instance.c_str()) != 0) problem += Errno("; instance left behind");
  if (mounted) umount2(kTracefs, MNT_DETACH);
  if (!problem.empty()) {
    WriteAll(fd, problem);
    return;
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    WriteAll(fd, "the traced process ended with status " + std::to_string(status));
    return;
  }
  std::string first;
  const std::string recorded = EventsOf(trace, traced, first), expected = ExpectedEvents(traced);
  WriteAll(fd, recorded == expected
                   ? "as expected\n" + first
                   : "recorded:\n" + recorded + "expected:\n" + expected + "trace:\n" + trace);
}

TEST(SyncTraceKernel, the_kernel_records_a_lifecycle_in_a_tracefs_instance) {
  if (kelo_test::kTracesThroughTheNdk) {
    GTEST_SKIP() << "this build traces through the NDK's calls in libandroid.so, not the host "
                    "stand-in";
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to mount tracefs and make an instance (effective uid " << geteuid()
                 << ")";
  }
  if (!KernelHasTracefs()) GTEST_SKIP() << "needs tracefs, which /proc/filesystems does not list";
  const Case cases[] = {
      {"KELO_TRACE_MARKER naming the instance's trace_marker", true},
      {"nothing set, the instance's files at /sys/kernel/tracing", false},
  };
  std::string skipped, recordedLine;
  for (const Case& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    const ChildResult result =
        kelo_test::RunInChild([&scenario](int fd) { RecordInInstance(scenario, fd); });
    if (result.output.rfind("skipped: ", 0) == 0) {
      skipped += std::string(scenario.name) + ": " + result.output + "; ";
      continue;
    }
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    const std::size_t newline = result.output.find('\n');
    EXPECT_EQ(result.output.substr(0, newline), "as expected") << Describe(result);
    if (newline != std::string::npos && recordedLine.empty()) {
      recordedLine = result.output.substr(newline + 1);
    }
  }
  // After the children: printed before a fork, it would be printed again by
  // each child's exit.
  if (!recordedLine.empty()) {
    kelo_test::ReportFigure("the kernel recorded, in a tracefs instance of the test's own: " +
                            recordedLine);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace

// A marker named that is a FIFO is not written: opening it waits for no
// reader, and a reader that goes cannot end the process with SIGPIPE. The
// calls go on untraced.
TEST(SyncTraceKernel, a_fifo_named_as_the_marker_is_left_alone) {
  if (kelo_test::kTracesThroughTheNdk) {
    GTEST_SKIP() << "this build traces through the NDK's calls in libandroid.so, not the host "
                    "stand-in";
  }
  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader that goes" : "no reader");
    const kelo_test::ChildResult result = kelo_test::RunInChild([withReader](int fd) {
      char path[] = "/tmp/kelo-trace-fifo-XXXXXX";
      if (mkdtemp(path) == nullptr) std::_Exit(3);
      const std::string fifo = std::string(path) + "/marker";
      if (mkfifo(fifo.c_str(), 0600) != 0) std::_Exit(3);
      const int reader = withReader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      setenv("KELO_TRACE_MARKER", fifo.c_str(), 1);
      auto& registry = kelo::SyncManager::getInstance();
      if (reader >= 0) close(reader);
      registry.getFuture(1);
      registry.getPromise(1).second->set_value(kelo::VdrSyncCode::kOk);
      registry.destoryNode(1);
      unlink(fifo.c_str());
      rmdir(path);
      const bool on = __atomic_load_n(&atrace_enabled_tags, __ATOMIC_RELAXED) != 0;
      WriteAll(fd, std::string("tracing ") + (on ? "on" : "off"));
      std::_Exit(0);
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << kelo_test::Describe(result);
    EXPECT_EQ(result.output, "tracing off") << kelo_test::Describe(result);
  }
}
