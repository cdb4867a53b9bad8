// Bounded waits for tests: a fault fails the test instead of hanging it.
#ifndef KELO_TESTS_SUPPORT_TESTSUPPORT_H_
#define KELO_TESTS_SUPPORT_TESTSUPPORT_H_

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "platform/Utils/SyncManager.h"

namespace kelo_test {

// Long enough for a loaded or emulated machine; only reached on a fault.
constexpr std::chrono::seconds kWakeBound{20};
// How long a future that must stay unready is watched.
constexpr std::chrono::milliseconds kStaysUnready{50};

inline bool IsReady(const std::shared_future<kelo::VdrSyncCode>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

inline bool BecomesReady(const std::shared_future<kelo::VdrSyncCode>& future) {
  return future.wait_for(kWakeBound) == std::future_status::ready;
}

inline bool StaysUnready(const std::shared_future<kelo::VdrSyncCode>& future) {
  return future.wait_for(kStaysUnready) == std::future_status::timeout;
}

// Prints a measured figure (operations run, sequences checked) and appends it
// to the file named by KELO_FIGURES_FILE, if set, for scripts/test to show.
inline void ReportFigure(const std::string& line) {
  std::printf("%s\n", line.c_str());
  if (const char* path = std::getenv("KELO_FIGURES_FILE")) {
    if (std::FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
  }
}

}  // namespace kelo_test

#endif  // KELO_TESTS_SUPPORT_TESTSUPPORT_H_
