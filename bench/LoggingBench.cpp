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
#include "tests/support/StdStreamsRedirect.h"

namespace {

// While a benchmark runs, both sinks write to /dev/null.
class SinksToDevNull {
 public:
  SinksToDevNull() : m_null(open("/dev/null", O_WRONLY)), m_redirect(m_null) {}
  ~SinksToDevNull() {
    m_redirect.Restore();
    close(m_null);
  }

 private:
  int m_null;
  kelo_test::StdStreamsRedirect m_redirect;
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
