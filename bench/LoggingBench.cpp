// destoryNode with the real sinks against the two sink calls alone. While a
// benchmark runs, standard output and standard error (where liblog's host
// logger and the host diagnostics sink write) go to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "platform/Utils/SyncManager.h"
#include "platform/log/PerfLog.h"

namespace {

class SinksToDevNull {
 public:
  SinksToDevNull() {
    std::fflush(stdout);
    std::fflush(stderr);
    m_stdout = dup(STDOUT_FILENO);
    m_stderr = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~SinksToDevNull() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(m_stdout, STDOUT_FILENO);
    dup2(m_stderr, STDERR_FILENO);
    close(m_stdout);
    close(m_stderr);
  }

 private:
  int m_stdout;
  int m_stderr;
};

void Logging_DestoryNode(benchmark::State& state) {
  // Open entries made in batches outside the timing: each destoryNode writes
  // one "fetch false" line, sets 2 and erases the entry.
  constexpr std::uint64_t kBatch = 1000;
  kelo::SyncManager registry;
  std::uint64_t next = 0, made = 0;
  SinksToDevNull quiet;
  for (auto _ : state) {
    if (next == made) {
      state.PauseTiming();
      for (std::uint64_t i = 0; i < kBatch; ++i) registry.getFuture(made++);
      state.ResumeTiming();
    }
    registry.destoryNode(next++);
  }
}
BENCHMARK(Logging_DestoryNode);

void Logging_SinksAlone(benchmark::State& state) {
  std::uint64_t id = 0;
  SinksToDevNull quiet;
  for (auto _ : state) {
    PERF_LOGI("destory %llu sharedF fetch false", static_cast<unsigned long long>(id++));
  }
}
BENCHMARK(Logging_SinksAlone);

}  // namespace

BENCHMARK_MAIN();
