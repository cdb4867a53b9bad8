// The two-sink log line on its own.
#include <gtest/gtest.h>

#include <limits>

#include "platform/log/PerfLog.h"
#include "tests/support/SinkCapture.h"

namespace {

using kelo_test::AndroidInfo;
using kelo_test::Diagnostics;
using kelo_test::SinkCapture;
using kelo_test::SinkLine;

// Checks the file name helper against a table of paths, then logs one PERF_LOGI line into a
// SinkCapture and compares the capture with one Android record followed by one diagnostics record.
TEST(PerfLog, file_name_is_cut_after_the_last_slash) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"platform/Utils/SyncManager.cpp", "SyncManager.cpp"},
      {"/abs/path/x.cpp", "x.cpp"},
      {"NoDirectory.cpp", "NoDirectory.cpp"},
      {"dir/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(kelo::PerfLogFileName(c.path), c.name) << c.path;
  static_assert(kelo::PerfLogFileName("a/b.cpp")[0] == 'b', "usable at compile time");
}

// Kept last in this file: the #line directive renames the rest of it.
TEST(PerfLog, both_sinks_receive_the_line_in_order) {
  SinkCapture capture;
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  const char* text = "x";
#line 500 "NoDirectory.cpp"
  PERF_LOGI("ids %llu %llu text %s", 0ull, static_cast<unsigned long long>(largest), text);
  const std::vector<SinkLine> lines = capture.Stop();
  // Only the Android record carries the function name, TestBody.
  const std::vector<SinkLine> expected = {
      AndroidInfo("TestBody<500>: NoDirectory.cpp:500  ids 0 18446744073709551615 text x"),
      Diagnostics("NoDirectory.cpp:500  ids 0 18446744073709551615 text x"),
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
