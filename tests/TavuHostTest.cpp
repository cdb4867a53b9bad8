// The host diagnostics sink under concurrent callers. One registry serialises
// its own lines, but two registries, or other modules of the process, call the
// sink at the same time: each call must still come out as one whole line.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/interfaces/TavuDiagnostics.h"
#include "tests/support/SinkCapture.h"

namespace {

using kelo_test::SinkCapture;
using kelo_test::SinkLine;

TEST(TavuHost, concurrent_callers_get_whole_lines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  SinkCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // A long message, so that a write that is not one unit gets split.
      const std::string filler(120, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        TAVU_AddData("[INFO   ]:", "t%d n%d %s", t, i, filler.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<SinkLine> lines = capture.Stop();

  const std::regex whole(R"(^t(\d) n(\d+) ([a-h]{120})$)");
  std::map<int, int> nextLine;  // per thread: lines come out in each thread's order
  int broken = 0;
  for (const SinkLine& line : lines) {
    std::smatch match;
    if (line.sink != SinkLine::Sink::kDiagnostics ||
        !std::regex_match(line.message, match, whole) ||
        match[3].str() != std::string(120, static_cast<char>('a' + std::stoi(match[1]))) ||
        std::stoi(match[2]) != nextLine[std::stoi(match[1])]++) {
      ++broken;
    }
  }
  EXPECT_EQ(broken, 0) << "of " << lines.size() << " lines";
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
