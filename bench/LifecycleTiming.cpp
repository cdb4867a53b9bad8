// Times the lifecycle (getFuture, getPromise, set, get, destoryNode on fresh
// ids) of the registry against the peer (bench/PeerRegistry.h), with no
// benchmark library, so that it builds with any toolchain and C++ runtime.
//
//   kelo_bench_lifecycle THREADS REPETITIONS LIFECYCLES
//
// Runs REPETITIONS rounds of each subject, interleaved in a shuffled order
// (fixed seed), each round LIFECYCLES lifecycles on each of THREADS threads
// over disjoint ids of one registry, and prints one JSON object: for each
// subject the median, lowest and highest nanoseconds per lifecycle (a round's
// wall time over the lifecycles of all its threads). Like the other
// benchmarks, it defines no-op versions of both sink calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bench/PeerRegistry.h"
#include "bench/RegistryCalls.h"
#include "platform/Utils/SyncManager.h"

extern "C" int __android_log_print(int, const char*, const char*, ...) { return 0; }
extern "C" int TAVU_AddData(const char*, const char*, ...) { return 0; }

namespace {

using kelo::SyncManager;
using kelo_bench::PeerRegistry;

// Keeps a value from being optimised away.
std::atomic<int> g_sink{0};

// Nanoseconds per lifecycle of one round.
template <typename Registry>
double Round(Registry& registry, unsigned threads, std::uint64_t lifecycles) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  auto work = [&](unsigned index) {
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    const std::uint64_t first = std::uint64_t{index} << 40;
    for (std::uint64_t id = first; id < first + lifecycles; ++id) {
      g_sink.store(kelo_bench::Lifecycle(registry, id), std::memory_order_relaxed);
    }
  };
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work, t);
  while (ready.load() != threads - 1) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  work(0);
  for (auto& worker : workers) worker.join();
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(lifecycles * threads);
}

void Print(const char* subject, std::vector<double> times, bool last) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("  \"%s\": {\"median_ns\": %.1f, \"min_ns\": %.1f, \"max_ns\": %.1f}%s\n", subject,
              median, times.front(), times.back(), last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s THREADS REPETITIONS LIFECYCLES\n", argv[0]);
    return 2;
  }
  const auto threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const auto repetitions = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const std::uint64_t lifecycles = std::strtoull(argv[3], nullptr, 10);
  if (threads == 0 || repetitions == 0 || lifecycles == 0) return 2;
  // Never destroyed: the process ends without tearing them down.
  auto* registry = new SyncManager;
  auto* peer = new PeerRegistry;
  // A warm-up round each, then the rounds in a shuffled order.
  Round(*registry, threads, lifecycles);
  Round(*peer, threads, lifecycles);
  std::vector<bool> order(repetitions, true);
  order.resize(2 * repetitions, false);
  std::shuffle(order.begin(), order.end(), std::mt19937(20261224));
  std::vector<double> registryTimes, peerTimes;
  for (bool isRegistry : order) {
    if (isRegistry) {
      registryTimes.push_back(Round(*registry, threads, lifecycles));
    } else {
      peerTimes.push_back(Round(*peer, threads, lifecycles));
    }
  }
  std::printf("{\n  \"threads\": %u,\n", threads);
  Print("registry", registryTimes, false);
  Print("peer", peerTimes, true);
  std::printf("}\n");
  std::fflush(stdout);
  std::_Exit(0);
}
