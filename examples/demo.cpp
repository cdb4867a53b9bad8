// The life of a few sync points, with real threads. The Android log lines go
// to standard error and the diagnostics sink's lines to standard output; each
// step first says what it shows, and every code is printed by its name beside
// its number. Where the trace calls write somewhere (./scripts/demo points
// them at a tracefs instance of its own), each sync point is a slice of the
// system trace too (docs/tracing.md says what a trace of this demo shows).
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "platform/monitor/DfxMonitorAgency.h"

namespace {

const char* Name(kelo::VdrSyncCode code) {
  switch (code) {
    case kelo::VdrSyncCode::kOk:
      return "kOk";
    case kelo::VdrSyncCode::kFailed:
      return "kFailed";
    case kelo::VdrSyncCode::kTornDown:
      return "kTornDown";
  }
  return "a code of the producer's own";
}

void StartConsumers(std::uint64_t id, int count, std::vector<std::thread>& threads) {
  for (int i = 0; i < count; ++i) {
    kelo::SyncManager::SharedFuture future = kelo::SyncManager::getInstance().getFuture(id).second;
    threads.emplace_back([id, i, future] {
      const kelo::VdrSyncCode code = future.get();
      std::printf("demo: consumer %d of sync point %llu received %d (%s)\n", i,
                  static_cast<unsigned long long>(id), static_cast<int>(code), Name(code));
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

  std::printf(
      "demo: sync point 42: three consumers wait and a producer sets kOk; every consumer "
      "receives the producer's value, and the promise is handed out once\n");
  std::fflush(stdout);
  StartConsumers(42, 3, consumers);
  std::thread producer([&registry] {
    // Comes late, so that a trace shows 42 open, its consumers waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto [taken, promise] = registry.getPromise(42);
    std::printf("demo: producer took the promise of 42: %s\n", taken ? "yes" : "no");
    auto [again, none] = registry.getPromise(42);
    std::printf("demo: a second getPromise(42) is refused: (%s, %s)\n", again ? "true" : "false",
                none ? "a handle" : "an empty handle");
    std::fflush(stdout);
    if (taken) promise->set_value(kelo::VdrSyncCode::kOk);
  });
  producer.join();
  Join(consumers);
  registry.destoryNode(42);

  std::printf(
      "demo: sync point 7: two consumers wait and no producer comes; the owner tears it "
      "down, both sinks log \"destory 7 sharedF fetch false\", then both consumers wake "
      "with kTornDown\n");
  std::fflush(stdout);
  StartConsumers(7, 2, consumers);
  registry.destoryNode(7);
  Join(consumers);

  std::printf(
      "demo: sync points 100 (its producer holds the promise) and 101 (no producer) are "
      "left for destoryAll: 101's consumer wakes with kTornDown, 100's waits for its "
      "producer, whose value still arrives after the teardown\n");
  std::fflush(stdout);
  auto [taken100, promise100] = registry.getPromise(100);
  StartConsumers(100, 1, consumers);
  StartConsumers(101, 1, consumers);
  std::printf("demo: registry before destoryAll (each id, 1 if its promise is taken): %s\n",
              registry.dump().c_str());
  std::fflush(stdout);
  registry.destoryAll();
  std::printf("demo: the producer of 100 sets kFailed after the teardown\n");
  std::fflush(stdout);
  if (taken100) promise100->set_value(kelo::VdrSyncCode::kFailed);
  Join(consumers);
  std::printf("demo: registry after destoryAll: %s\n", registry.dump().c_str());

  std::printf(
      "demo: the DFX agency: created on the first GetEventAgency(), then held, so every "
      "call returns the same one\n");
  auto& holder = kelo::DfxMonitorAgency::GetInstance();
  const std::shared_ptr<Orv::EventAgency> agency = holder.GetEventAgency();
  const std::shared_ptr<Orv::EventAgency> again = holder.GetEventAgency();
  std::printf(
      "demo: GetEventAgency() returned %s; a second call returned %s; %ld references (these "
      "two handles and the holder's)\n",
      agency ? "the agency" : "an empty handle",
      again == agency ? "the same agency" : "another handle", agency.use_count());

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
