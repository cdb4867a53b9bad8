// What the system trace receives of the process registry's sync points and
// of the agency's creation, in order with the log lines. This executable
// defines the trace calls (support/TraceRecorder.cpp) and the diagnostics
// sink itself, ahead of their providers, and records both into one sequence;
// each case runs in a forked child, which starts without the singletons.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "platform/interfaces/TavuDiagnostics.h"
#include "platform/monitor/DfxMonitorAgency.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TraceRecorder.h"

// Each diagnostics line, as "L|<message>" without its file and line, among
// the trace events.
extern "C" __attribute__((visibility("default"))) int TAVU_AddData(const char*, const char* format,
                                                                   ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const char* text = std::strstr(message, "  ");
  kelo_test::RecordLine('L', text != nullptr ? text + 2 : message);
  return length;
}

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::ChildResult;
using kelo_test::Describe;

int g_resultFd = -1;

void WriteAll(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

// The ids of a dump, in its order: "size:2,content:(5 1)(3 0)" gives 5, 3.
std::vector<std::string> IdsOf(const std::string& dump) {
  std::vector<std::string> ids;
  for (std::size_t open = dump.find('('); open != std::string::npos;
       open = dump.find('(', open + 1)) {
    ids.push_back(dump.substr(open + 1, dump.find(' ', open) - open - 1));
  }
  return ids;
}

// What ending the entries of `dump` writes, in its order, each logged as
// `fetch` says; `counted` adds the live counter after each.
std::string EndingsOf(const std::string& dump, bool logged, bool counted) {
  std::string lines;
  std::size_t live = IdsOf(dump).size();
  for (const std::string& id : IdsOf(dump)) {
    const bool taken = dump.find("(" + id + " 1)") != std::string::npos;
    if (logged) lines += "L|destory " + id + " sharedF fetch " + (taken ? "true" : "false") + "\n";
    lines += "F|SyncPoint " + id + "|" + id + "\n";
    if (counted) lines += "C|SyncPoints|" + std::to_string(--live) + "\n";
  }
  return lines;
}

struct Case {
  const char* name;
  // Runs in the child; returns what it expects to have been recorded after
  // what it did, or "" where it reports itself at exit.
  std::string (*run)();
  std::string expected;  // appended to what run() returned
};

const Case kCases[] = {
    {"a lifecycle",
     [] {
       auto& registry = SyncManager::getInstance();
       const SyncManager::SharedFuture future = registry.getFuture(42).second;
       registry.getPromise(42).second->set_value(VdrSyncCode::kOk);
       future.get();
       registry.destoryNode(42);
       return std::string();
     },
     "S|SyncPoint 42|42\nC|SyncPoints|1\nB|SyncPoint 42 taken\nE\n"
     "L|destory 42 sharedF fetch true\nF|SyncPoint 42|42\nC|SyncPoints|0\n"},
    {"the teardown of an open entry",
     [] {
       SyncManager::getInstance().getFuture(7);
       SyncManager::getInstance().destoryNode(7);
       return std::string();
     },
     "S|SyncPoint 7|7\nC|SyncPoints|1\nL|destory 7 sharedF fetch false\nF|SyncPoint 7|7\n"
     "C|SyncPoints|0\n"},
    {"the teardown of a taken entry, its producer holding on",
     [] {
       static SyncManager::PromiseHandle held;
       held = SyncManager::getInstance().getPromise(8).second;
       SyncManager::getInstance().destoryNode(8);
       return std::string();
     },
     "S|SyncPoint 8|8\nC|SyncPoints|1\nB|SyncPoint 8 taken\nE\nL|destory 8 sharedF fetch true\n"
     "F|SyncPoint 8|8\nC|SyncPoints|0\n"},
    {"a teardown of an id without an entry",
     [] {
       SyncManager::getInstance().destoryNode(5);
       return std::string();
     },
     "L|destory 5 sharedF fetch false\n"},
    {"an id used again after its entry ended",
     [] {
       for (int round = 0; round < 2; ++round) {
         SyncManager::getInstance().getFuture(9);
         SyncManager::getInstance().destoryNode(9);
       }
       return std::string();
     },
     "S|SyncPoint 9|9\nC|SyncPoints|1\nL|destory 9 sharedF fetch false\nF|SyncPoint 9|9\n"
     "C|SyncPoints|0\n"
     "S|SyncPoint 9|9\nC|SyncPoints|1\nL|destory 9 sharedF fetch false\nF|SyncPoint 9|9\n"
     "C|SyncPoints|0\n"},
    {"destoryAll",
     [] {
       auto& registry = SyncManager::getInstance();
       registry.getFuture(1);
       registry.getPromise(2);
       const std::string before = kelo_test::RecordedTrace(), dump = registry.dump();
       registry.destoryAll();
       registry.destoryAll();  // nothing left: the slice alone
       return before + "B|destoryAll\nL|debugshow:" + dump + "\n" + EndingsOf(dump, true, true) +
              "E\nB|destoryAll\nE\n";
     },
     ""},
    {"an id whose producer's handle is the last, ended by the owner",
     [] {
       auto& registry = SyncManager::getInstance();
       const SyncManager::PromiseHandle promise = registry.getPromise(3).second;
       registry.destoryNode(3);
       promise->set_value(VdrSyncCode::kOk);
       return std::string();
     },
     "S|SyncPoint 3|3\nC|SyncPoints|1\nB|SyncPoint 3 taken\nE\nL|destory 3 sharedF fetch true\n"
     "F|SyncPoint 3|3\nC|SyncPoints|0\n"},
    {"a registry a caller constructs: its log lines only",
     [] {
       SyncManager::getInstance();
       SyncManager own;
       own.getFuture(1);
       own.getPromise(2);
       own.destoryNode(1);
       own.destoryAll();
       return std::string();
     },
     "L|destory 1 sharedF fetch false\nL|debugshow:size:1,content:(2 1)\n"
     "L|destory 2 sharedF fetch true\n"},
    {"the agency's creation, once",
     [] {
       kelo::DfxMonitorAgency::GetInstance().GetEventAgency();
       kelo::DfxMonitorAgency::GetInstance().GetEventAgency();
       return std::string();
     },
     "B|CreateEventAgency\nE\n"},
    {"tracing off: the log lines only",
     [] {
       kelo_test::SetTracing(false);
       auto& registry = SyncManager::getInstance();
       registry.getFuture(6);
       registry.getPromise(6);
       registry.destoryNode(6);
       kelo::DfxMonitorAgency::GetInstance().GetEventAgency();
       return std::string();
     },
     "L|destory 6 sharedF fetch true\n"},
    {"tracing switched off while a sync point is open: no end",
     [] {
       SyncManager::getInstance().getFuture(10);
       kelo_test::SetTracing(false);
       SyncManager::getInstance().destoryNode(10);
       return std::string();
     },
     "S|SyncPoint 10|10\nC|SyncPoints|1\nL|destory 10 sharedF fetch false\n"},
    {"tracing switched on while a sync point is open: an end without its beginning",
     [] {
       kelo_test::SetTracing(false);
       SyncManager::getInstance().getFuture(11);
       kelo_test::SetTracing(true);
       SyncManager::getInstance().destoryNode(11);
       return std::string();
     },
     "L|destory 11 sharedF fetch false\nF|SyncPoint 11|11\nC|SyncPoints|0\n"},
};

// Runs each case in a child of its own, and compares what was recorded there
// with what `kept` keeps of what the case expects.
void ExpectEachCase(std::string (*kept)(const std::string& expected)) {
  for (const Case& scenario : kCases) {
    SCOPED_TRACE(scenario.name);
    const ChildResult result = kelo_test::RunInChild([&scenario, kept](int fd) {
      const std::string expected = kept(scenario.run() + scenario.expected);
      const std::string recorded = kelo_test::RecordedTrace();
      WriteAll(fd, recorded == expected ? "as expected"
                                        : "recorded:\n" + recorded + "expected:\n" + expected);
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
    EXPECT_EQ(result.output, "as expected") << Describe(result);
  }
}

TEST(SyncTrace, each_call_writes_its_events_in_order_with_its_log_lines) {
  if (kelo_test::kTracesThroughTheNdk) {
    GTEST_SKIP() << "this build traces through the NDK's calls in libandroid.so, not these";
  }
  ExpectEachCase([](const std::string& expected) { return expected; });
}

// The log lines of a sequence of events, in their order.
std::string LogLinesOf(const std::string& events) {
  std::string lines;
  for (std::size_t start = 0, end; start < events.size(); start = end + 1) {
    end = events.find('\n', start);
    if (end == std::string::npos) end = events.size();
    if (events.compare(start, 2, "L|") == 0) lines += events.substr(start, end - start) + "\n";
  }
  return lines;
}

// The NDK's calls libkelo looks up in libandroid.so.
constexpr const char* kNdkCalls[] = {"ATrace_isEnabled",       "ATrace_beginSection",
                                     "ATrace_endSection",      "ATrace_beginAsyncSection",
                                     "ATrace_endAsyncSection", "ATrace_setCounter"};

// With the NDK, libkelo looks libandroid.so and its tracing calls up at its
// first singleton build. What this system has of them (Android 9 no async or
// counter call; a vendor process, and the ndk lane's system root, no
// libandroid.so at all), and that, whatever it has, every case of the table
// writes its log lines exactly and nothing reaches libcutils' calls, which
// this build never makes.
TEST(SyncTrace, through_the_ndk_every_call_logs_as_without_tracing_whatever_the_system_has) {
  if (!kelo_test::kTracesThroughTheNdk) {
    GTEST_SKIP() << "this build traces through libcutils' calls, not the NDK's";
  }
  const ChildResult looked = kelo_test::RunInChild([](int fd) {
    const bool before = dlopen("libandroid.so", RTLD_NOW | RTLD_NOLOAD) != nullptr;
    SyncManager::getInstance();
    const bool afterBuild = dlopen("libandroid.so", RTLD_NOW | RTLD_NOLOAD) != nullptr;
    void* library = dlopen("libandroid.so", RTLD_NOW | RTLD_LOCAL);
    std::string report = before       ? "loaded before the build|"
                         : afterBuild ? "loaded by the build|"
                                      : "not loaded by the build|";
    if (library == nullptr) {
      report += std::string("cannot be loaded: ") + dlerror();
    } else {
      report += "has";
      for (const char* call : kNdkCalls) {
        if (dlsym(library, call) != nullptr) report += std::string(" ") + call;
      }
    }
    WriteAll(fd, report);
  });
  ASSERT_TRUE(looked.exited && looked.exitCode == 0) << Describe(looked);
  const std::size_t bar = looked.output.find('|');
  ASSERT_NE(bar, std::string::npos) << Describe(looked);
  const std::string loading = looked.output.substr(0, bar), found = looked.output.substr(bar + 1);
  // Looked up by the build, and only where it can be loaded.
  EXPECT_EQ(loading, found.rfind("has", 0) == 0 ? "loaded by the build" : "not loaded by the build")
      << Describe(looked);
  ExpectEachCase(LogLinesOf);
  // After the children, which would flush a copy of what is buffered.
  kelo_test::ReportFigure("trace through the NDK: libandroid.so " + found);
}

// The exit release ends every sync point left, open or taken, without
// logging, and sets the counter to 0; nothing is traced after it.
std::string g_dumpBeforeExit;

void ReportAfterTheRelease() {
  auto& registry = SyncManager::getInstance();
  registry.getFuture(20);  // closed: no entry, nothing traced
  registry.destoryNode(3);
  const std::string recorded = kelo_test::RecordedTrace();
  const std::string expected =
      "S|SyncPoint 3|3\nC|SyncPoints|1\nS|SyncPoint 4|4\nC|SyncPoints|2\n"
      "B|SyncPoint 4 taken\nE\n" +
      EndingsOf(g_dumpBeforeExit, false, false) + "C|SyncPoints|0\n" +
      "L|destory 3 sharedF fetch false\n";
  WriteAll(g_resultFd, recorded == expected ? "as expected"
                                            : "recorded:\n" + recorded + "expected:\n" + expected);
}

TEST(SyncTrace, the_exit_release_ends_every_sync_point_left) {
  if (kelo_test::kTracesThroughTheNdk) {
    GTEST_SKIP() << "this build traces through the NDK's calls in libandroid.so, not these";
  }
  const ChildResult result = kelo_test::RunInChild([](int fd) {
    g_resultFd = fd;
    std::atexit(ReportAfterTheRelease);  // before the registry: runs after its release
    auto& registry = SyncManager::getInstance();
    registry.getFuture(3);
    static SyncManager::PromiseHandle held;
    held = registry.getPromise(4).second;
    g_dumpBeforeExit = registry.dump();
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << Describe(result);
  EXPECT_EQ(result.output, "as expected") << Describe(result);
}

}  // namespace
