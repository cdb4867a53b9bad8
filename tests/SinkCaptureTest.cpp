// How the sink capture reads what it captured.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using kelo_test::ParseSinkLine;
using kelo_test::SinkCapture;
using kelo_test::SinkLine;

TEST(SinkCapture, reads_both_host_liblog_formats_and_the_diagnostics_sink) {
  using Sink = SinkLine::Sink;
  const struct {
    const char* line;
    SinkLine parsed;
  } cases[] = {
      // Debian's liblog
      {"PerfSyncManager I 12-23 00:01:02  4711  4712 removeOneNode<84>: SyncManager.cpp:84  x",
       {Sink::kAndroid, "PerfSyncManager I", "removeOneNode<84>: SyncManager.cpp:84  x"}},
      // the platform's host liblog, and a short tag that it pads
      {"12-23 00:01:02.345  4711  4712 I PerfSyncManager: destoryAll<99>: a:1  b: c",
       {Sink::kAndroid, "PerfSyncManager I", "destoryAll<99>: a:1  b: c"}},
      {"12-23 00:01:02.345    12    13 W kelo    : text", {Sink::kAndroid, "kelo W", "text"}},
      {"[INFO   ]:SyncManager.cpp:84  x",
       {Sink::kDiagnostics, "[INFO   ]:", "SyncManager.cpp:84  x"}},
      // neither: an unknown priority letter, no time, a different label
      {"12-23 00:01:02.345  4711  4712 4 PerfSyncManager: x",
       {Sink::kOther, "", "12-23 00:01:02.345  4711  4712 4 PerfSyncManager: x"}},
      {"PerfSyncManager I removeOneNode", {Sink::kOther, "", "PerfSyncManager I removeOneNode"}},
      {"[INFO  ]:x", {Sink::kOther, "", "[INFO  ]:x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSinkLine(c.line), c.parsed) << c.line;
}

// A failed check inside a capture prints its message into the captured
// stream; the capture must hand it on to the test's own output.
TEST(SinkCapture, lines_of_neither_sink_reach_the_test_output) {
  SinkCapture outer;  // stands for the test's own output
  {
    SinkCapture inner;
    std::printf("[INFO   ]:a sink line\n");
    std::printf("a check's failure message\n");
    std::fflush(stdout);
    const auto lines = inner.Stop();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].sink, SinkLine::Sink::kDiagnostics);
  }
  const auto passedOn = outer.Stop();
  ASSERT_EQ(passedOn.size(), 1u);
  EXPECT_EQ(passedOn[0], (SinkLine{SinkLine::Sink::kOther, "", "a check's failure message"}));
}

// A platform tree installs a test's data beside the executable and runs it
// from elsewhere; relative paths are found there.
TEST(TestFiles, relative_paths_are_found_beside_the_executable) {
  const std::string directory = kelo_test::ExecutableDirectory();
  ASSERT_FALSE(directory.empty());
  ASSERT_EQ(directory.back(), '/');
  EXPECT_EQ(kelo_test::BesideExecutable("kelo_log_tests"), directory + "kelo_log_tests");
  EXPECT_EQ(kelo_test::BesideExecutable("tests/kelo_log_tests", {"", "../"}),
            directory + "../tests/kelo_log_tests");
  EXPECT_EQ(kelo_test::BesideExecutable("no/such/file"), "no/such/file");
  EXPECT_EQ(kelo_test::BesideExecutable("/an/absolute/path"), "/an/absolute/path");
}

}  // namespace
