// The life of a few sync points, with real threads. The Android log lines go
// to standard error and the diagnostics sink's lines to standard output.
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "platform/monitor/DfxMonitorAgency.h"

namespace {

void StartConsumers(std::uint64_t id, int count, std::vector<std::thread>& threads) {
  for (int i = 0; i < count; ++i) {
    auto [ok, future] = kelo::SyncManager::getInstance().getFuture(id);
    threads.emplace_back([id, i, ok = ok, future = future] {
      const int code = static_cast<int>(future.get());
      std::printf("demo: consumer %d of sync point %llu received %d (flag %d)\n", i,
                  static_cast<unsigned long long>(id), code, ok);
      std::fflush(stdout);
    });
  }
}

// A producer that still holds its promise when the process exits. Built before
// main, so it lets go only after the registry has ended its sync points.
kelo::SyncManager::PromiseHandle g_heldAtExit;

void Join(std::vector<std::thread>& threads) {
  for (auto& thread : threads) thread.join();
  threads.clear();
}

}  // namespace

int main() {
  auto& registry = kelo::SyncManager::getInstance();
  std::vector<std::thread> consumers;

  std::printf("demo: sync point 42: three consumers wait, a producer sets 0\n");
  StartConsumers(42, 3, consumers);
  std::thread producer([&registry] {
    auto [taken, promise] = registry.getPromise(42);
    std::printf("demo: producer took the promise of 42: %s\n", taken ? "yes" : "no");
    auto [again, none] = registry.getPromise(42);
    std::printf("demo: a second getPromise(42) is refused: flag %d, handle %s\n", again,
                none ? "set" : "empty");
    std::fflush(stdout);
    if (taken) promise->set_value(kelo::VdrSyncCode::kOk);
  });
  producer.join();
  Join(consumers);
  registry.destoryNode(42);

  std::printf(
      "demo: sync point 7: two consumers wait, no producer comes; the owner tears it down\n");
  std::fflush(stdout);
  StartConsumers(7, 2, consumers);
  registry.destoryNode(7);
  Join(consumers);

  std::printf("demo: sync points 100 (taken) and 101 (open) are left for destoryAll\n");
  std::fflush(stdout);
  auto [taken100, promise100] = registry.getPromise(100);
  StartConsumers(100, 1, consumers);
  StartConsumers(101, 1, consumers);
  std::printf("demo: registry before destoryAll: %s\n", registry.dump().c_str());
  std::fflush(stdout);
  registry.destoryAll();
  std::printf("demo: producer of 100 sets 1 after the teardown\n");
  std::fflush(stdout);
  if (taken100) promise100->set_value(kelo::VdrSyncCode::kFailed);
  Join(consumers);
  std::printf("demo: registry after destoryAll: %s\n", registry.dump().c_str());

  const std::shared_ptr<Orv::EventAgency> agency =
      kelo::DfxMonitorAgency::GetInstance().GetEventAgency();
  std::printf("demo: GetEventAgency() returned %s (%p, %ld references)\n",
              agency ? "the agency" : "an empty handle", static_cast<void*>(agency.get()),
              agency.use_count());

  // Left for the exit, as a module that ends with its sync points open: the
  // registry ends them there (waiters wake with 2) and keeps them until the
  // process is gone.
  for (std::uint64_t id = 200; id < 250; ++id) registry.getFuture(id);
  for (std::uint64_t id = 300; id < 310; ++id) registry.getPromise(id);
  g_heldAtExit = registry.getPromise(400).second;
  std::printf(
      "demo: left open at exit: 50 open sync points, 10 whose producer let go, 1 whose "
      "producer holds it\n");
  return 0;
}
