// Times the lifecycle (getFuture, getPromise, set, get, destoryNode on fresh
// ids) of the registry against its two peers (bench/PeerRegistry.h inline,
// bench/OutOfLinePeer.h behind a library boundary) and the floor, with no
// benchmark library, so that it builds with any toolchain and C++ runtime.
//
//   kelo_bench_lifecycle THREADS REPETITIONS LIFECYCLES SEED [--never-threaded]
//   kelo_bench_lifecycle THREADS REPETITIONS LIFECYCLES SEED --process-registry
//
// Runs REPETITIONS rounds of each subject, interleaved in an order shuffled
// from SEED, each round LIFECYCLES lifecycles on each of THREADS threads over
// disjoint ids of one registry, and prints one JSON object: for each subject
// the median, lowest and highest nanoseconds per lifecycle (a round's wall
// time over the lifecycles of all its threads).
//
// Before anything is timed the process starts a thread and joins it, as a
// host process of the library always has: glibc leaves the atomics out of its
// locks, and libstdc++ out of its reference counts, in a process that never
// had a second thread. --never-threaded skips that, for one thread only.
//
// --process-registry times the process's own registry (getInstance), the one
// that writes the system trace, against a registry constructed here, which
// writes none, and nothing else: what tracing costs, with whatever the trace
// stand-in has been told (KELO_TRACE_MARKER).
//
// Like the other benchmarks, it defines no-op versions of both sink calls;
// libkelo.so and libkelo_bench_peer.so both resolve to them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench/RegistryCalls.h"
#include "platform/Utils/SyncManager.h"

extern "C" int __android_log_print(int, const char*, const char*, ...) { return 0; }
extern "C" int TAVU_AddData(const char*, const char*, ...) { return 0; }

namespace {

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

struct Subject {
  const char* name;
  double (*round)(unsigned threads, std::uint64_t lifecycles);
  std::vector<double> times;
};

// One instance of each subject, never destroyed: the process ends without
// tearing them down.
template <typename Registry>
double RoundOf(unsigned threads, std::uint64_t lifecycles) {
  static auto* registry = new Registry;
  return Round(*registry, threads, lifecycles);
}

void Print(const Subject& subject, bool last) {
  std::vector<double> times = subject.times;
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("    \"%s\": {\"median_ns\": %.1f, \"min_ns\": %.1f, \"max_ns\": %.1f}%s\n",
              subject.name, median, times.front(), times.back(), last ? "" : ",");
}

}  // namespace

double RoundOfTheProcessRegistry(unsigned threads, std::uint64_t lifecycles) {
  return Round(kelo::SyncManager::getInstance(), threads, lifecycles);
}

int main(int argc, char** argv) {
  const bool neverThreaded = argc == 6 && std::strcmp(argv[5], "--never-threaded") == 0;
  const bool processRegistry = argc == 6 && std::strcmp(argv[5], "--process-registry") == 0;
  if (argc != 5 && !neverThreaded && !processRegistry) {
    std::fprintf(stderr,
                 "usage: %s THREADS REPETITIONS LIFECYCLES SEED [--never-threaded | "
                 "--process-registry]\n",
                 argv[0]);
    return 2;
  }
  const auto threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const auto repetitions = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const std::uint64_t lifecycles = std::strtoull(argv[3], nullptr, 10);
  const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  if (threads == 0 || repetitions == 0 || lifecycles == 0 || (neverThreaded && threads != 1)) {
    return 2;
  }
  if (!neverThreaded) std::thread([] {}).join();
  std::vector<Subject> subjects;
  if (processRegistry) {
    subjects = {{"registry", RoundOf<kelo::SyncManager>, {}},
                {"process_registry", RoundOfTheProcessRegistry, {}}};
  } else {
    subjects = {{"registry", RoundOf<kelo::SyncManager>, {}},
                {"peer", RoundOf<kelo_bench::PeerRegistry>, {}},
                {"out_of_line_peer", RoundOf<kelo_bench::OutOfLinePeer>, {}},
                {"floor", RoundOf<kelo_bench::Floor>, {}}};
  }
  const std::size_t subjectCount = subjects.size();
  // A warm-up round each, then the rounds in a shuffled order.
  for (Subject& subject : subjects) subject.round(threads, lifecycles);
  std::vector<std::size_t> order;
  for (std::size_t s = 0; s < subjectCount; ++s) order.insert(order.end(), repetitions, s);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  for (std::size_t s : order) subjects[s].times.push_back(subjects[s].round(threads, lifecycles));
  std::printf("{\n  \"threads\": %u,\n  \"threaded_process\": %s,\n  \"subjects\": {\n", threads,
              neverThreaded ? "false" : "true");
  for (std::size_t s = 0; s < subjectCount; ++s) Print(subjects[s], s + 1 == subjectCount);
  std::printf("  }\n}\n");
  std::fflush(stdout);
  std::_Exit(0);
}
