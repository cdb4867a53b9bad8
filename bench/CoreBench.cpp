// The registry's own work against the promise it wraps. This binary defines
// no-op versions of both sink calls, which libkelo.so resolves to ahead of
// liblog and the host sink, so no row pays for logging. It also replaces
// operator new to count allocations for the memory row, and the bytes they
// hold as the allocator gives them (malloc_usable_size, less what is given
// back meanwhile: a map's old bucket arrays). Like a host process of
// the library, it has started and joined a thread before any row runs (see
// LifecycleTiming.cpp).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/PeerRegistry.h"
#include "bench/RegistryCalls.h"
#include "platform/Utils/SyncManager.h"

extern "C" int __android_log_print(int, const char*, const char*, ...) { return 0; }
extern "C" int TAVU_AddData(const char*, const char*, ...) { return 0; }

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
std::atomic<long long> g_bytes{0};

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  if (p != nullptr && g_counting.load(std::memory_order_relaxed)) {
    g_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using Promise = std::promise<VdrSyncCode>;

// One sync point's life through the registry.
inline void RegistryLifecycle(SyncManager& registry, std::uint64_t id) {
  auto future = registry.getFuture(id).second;
  auto promise = registry.getPromise(id).second;
  promise->set_value(VdrSyncCode::kOk);
  benchmark::DoNotOptimize(future.get());
  registry.destoryNode(id);
}

// The same life through the hand-written baseline registry.
inline void PeerLifecycle(kelo_bench::PeerRegistry& peer, std::uint64_t id) {
  auto future = peer.GetFuture(id);
  auto promise = peer.GetPromise(id);
  promise->set_value(VdrSyncCode::kOk);
  benchmark::DoNotOptimize(future.get());
  peer.End(id);
}

// The same life on a bare promise.
inline void BareLifecycle() {
  auto promise = std::make_shared<Promise>();
  auto future = promise->get_future().share();
  promise->set_value(VdrSyncCode::kOk);
  benchmark::DoNotOptimize(future.get());
}

void Lifecycle_Registry(benchmark::State& state) {
  SyncManager registry;
  std::uint64_t id = 0;
  for (auto _ : state) RegistryLifecycle(registry, id++);
}
BENCHMARK(Lifecycle_Registry);

void Lifecycle_Peer(benchmark::State& state) {
  kelo_bench::PeerRegistry peer;
  std::uint64_t id = 0;
  for (auto _ : state) PeerLifecycle(peer, id++);
}
BENCHMARK(Lifecycle_Peer);

void Lifecycle_BarePromise(benchmark::State& state) {
  for (auto _ : state) BareLifecycle();
}
BENCHMARK(Lifecycle_BarePromise);

// Disjoint ids from several threads on one registry. Items are lifecycles,
// so items_per_second is the aggregate rate over all threads.
SyncManager g_shared;

void Contention_Registry(benchmark::State& state) {
  std::uint64_t id = static_cast<std::uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) RegistryLifecycle(g_shared, id++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Contention_Registry)->ThreadRange(1, 8)->UseRealTime();

kelo_bench::PeerRegistry g_sharedPeer;

void Contention_Peer(benchmark::State& state) {
  std::uint64_t id = static_cast<std::uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) PeerLifecycle(g_sharedPeer, id++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Contention_Peer)->ThreadRange(1, 8)->UseRealTime();

void Contention_BarePromise(benchmark::State& state) {
  for (auto _ : state) BareLifecycle();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Contention_BarePromise)->ThreadRange(1, 8)->UseRealTime();

// The floor for any registry behind one lock: the bare lifecycle plus three
// empty critical sections (a lifecycle takes the registry lock three times)
// on one shared mutex.
std::mutex g_floorMutex;
int g_floorCounter = 0;

void Contention_MutexFloor(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      std::lock_guard<std::mutex> lock(g_floorMutex);
      benchmark::DoNotOptimize(++g_floorCounter);
    }
    BareLifecycle();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Contention_MutexFloor)->ThreadRange(1, 8)->UseRealTime();

void Consumers_GetFuture(benchmark::State& state) {
  SyncManager registry;
  registry.getFuture(1);
  for (auto _ : state) {
    auto copy = registry.getFuture(1);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(Consumers_GetFuture);

void Consumers_CopyUnderMutex(benchmark::State& state) {
  std::mutex mutex;
  auto promise = std::make_shared<Promise>();
  const std::shared_future<VdrSyncCode> future = promise->get_future().share();
  for (auto _ : state) {
    std::shared_future<VdrSyncCode> copy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      copy = future;
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(Consumers_CopyUnderMutex);

// Half the entries open, half taken by a producer that already let go.
template <typename Open, typename Take>
void Fill(std::int64_t entries, Open open, Take take) {
  for (std::int64_t i = 0; i < entries; ++i) {
    if (i % 2 == 0) {
      open(static_cast<std::uint64_t>(i));
    } else {
      take(static_cast<std::uint64_t>(i));
    }
  }
}

void Fill(SyncManager& registry, std::int64_t entries) {
  Fill(
      entries, [&](std::uint64_t id) { registry.getFuture(id); },
      [&](std::uint64_t id) { registry.getPromise(id); });
}

void Fill(kelo_bench::PeerRegistry& peer, std::int64_t entries) {
  Fill(
      entries, [&](std::uint64_t id) { peer.GetFuture(id); },
      [&](std::uint64_t id) { peer.GetPromise(id); });
}

// Teardown of everything and the dump, per entry, for the registry and the
// peer alike.
using kelo_bench::EndAll;
using kelo_bench::Render;

template <typename Registry>
void EndAllPerEntry(benchmark::State& state) {
  Registry registry;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(registry, state.range(0));
    state.ResumeTiming();
    EndAll(registry);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Registry>
void RenderPerEntry(benchmark::State& state) {
  Registry registry;
  Fill(registry, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Render(registry));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  EndAll(registry);
}

void GrowthSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond);
}

void Growth_DestoryAll(benchmark::State& state) { EndAllPerEntry<SyncManager>(state); }
BENCHMARK(Growth_DestoryAll)->Apply(GrowthSizes);

void Growth_PeerEndAll(benchmark::State& state) { EndAllPerEntry<kelo_bench::PeerRegistry>(state); }
BENCHMARK(Growth_PeerEndAll)->Apply(GrowthSizes);

void Growth_Dump(benchmark::State& state) { RenderPerEntry<SyncManager>(state); }
BENCHMARK(Growth_Dump)->Apply(GrowthSizes);

void Growth_PeerShow(benchmark::State& state) { RenderPerEntry<kelo_bench::PeerRegistry>(state); }
BENCHMARK(Growth_PeerShow)->Apply(GrowthSizes);

// Allocations and bytes per live sync point while kPoints are created.
constexpr int kPoints = 10000;

void ReportMemory(benchmark::State& state, std::size_t allocations, long long bytes) {
  state.counters["allocs_per_point"] = static_cast<double>(allocations) / kPoints;
  state.counters["bytes_per_point"] = static_cast<double>(bytes) / kPoints;
}

template <typename Create>
void CountWhile(Create create, std::size_t& allocations, long long& bytes) {
  g_allocations = 0;
  g_bytes = 0;
  g_counting = true;
  create();
  g_counting = false;
  allocations = g_allocations;
  bytes = g_bytes;
}

template <typename Registry>
void MemoryPerPoint(benchmark::State& state) {
  std::size_t allocations = 0;
  long long bytes = 0;
  for (auto _ : state) {
    Registry registry;
    CountWhile(
        [&] {
          for (int i = 0; i < kPoints; ++i)
            kelo_bench::Open(registry, static_cast<std::uint64_t>(i));
        },
        allocations, bytes);
    EndAll(registry);
  }
  ReportMemory(state, allocations, bytes);
}

void Memory_Registry(benchmark::State& state) { MemoryPerPoint<SyncManager>(state); }
BENCHMARK(Memory_Registry)->Iterations(3);

void Memory_Peer(benchmark::State& state) { MemoryPerPoint<kelo_bench::PeerRegistry>(state); }
BENCHMARK(Memory_Peer)->Iterations(3);

void Memory_BarePromise(benchmark::State& state) {
  std::size_t allocations = 0;
  long long bytes = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::shared_ptr<Promise>, std::shared_future<VdrSyncCode>>> points;
    points.reserve(kPoints);
    CountWhile(
        [&] {
          for (int i = 0; i < kPoints; ++i) {
            auto promise = std::make_shared<Promise>();
            auto future = promise->get_future().share();
            points.emplace_back(std::move(promise), std::move(future));
          }
        },
        allocations, bytes);
    for (auto& point : points) point.first->set_value(VdrSyncCode::kOk);
  }
  ReportMemory(state, allocations, bytes);
}
BENCHMARK(Memory_BarePromise)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
