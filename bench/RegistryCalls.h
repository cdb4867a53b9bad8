// The same calls on the registry and on its two peers (bench/PeerRegistry.h
// inline, bench/OutOfLinePeer.h behind a library boundary), so that one
// benchmark template measures each; and the floor's lifecycle.
#ifndef KELO_BENCH_REGISTRYCALLS_H_
#define KELO_BENCH_REGISTRYCALLS_H_

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bench/OutOfLinePeer.h"
#include "bench/PeerRegistry.h"
#include "platform/Utils/SyncManager.h"

namespace kelo_bench {

// The floor: the least a registry behind one lock does in a lifecycle. A bare
// promise and its shared future, set and got, one map insert and one erase,
// and one lock for each of the three calls (hand out the future, hand out the
// promise, end the entry). No lookup, no log line, no guard.
struct Floor {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, int> ids;
};

// A consumer's first call: makes an open entry for a new id.
inline void Open(kelo::SyncManager& registry, std::uint64_t id) { registry.getFuture(id); }
inline void Open(PeerRegistry& peer, std::uint64_t id) { peer.GetFuture(id); }
inline void Open(OutOfLinePeer& peer, std::uint64_t id) { peer.GetFuture(id); }

// One sync point's whole life on fresh `id`: a consumer's future, the
// producer's promise, its value, the consumer's get, the owner's end. Returns
// the value the consumer got.
inline int Lifecycle(kelo::SyncManager& registry, std::uint64_t id) {
  auto future = registry.getFuture(id).second;
  auto promise = registry.getPromise(id).second;
  promise->set_value(kelo::VdrSyncCode::kOk);
  const int got = static_cast<int>(future.get());
  registry.destoryNode(id);
  return got;
}
template <typename Peer>
int PeerLifecycle(Peer& peer, std::uint64_t id) {
  auto future = peer.GetFuture(id);
  auto promise = peer.GetPromise(id);
  promise->set_value(kelo::VdrSyncCode::kOk);
  const int got = static_cast<int>(future.get());
  peer.End(id);
  return got;
}
inline int Lifecycle(PeerRegistry& peer, std::uint64_t id) { return PeerLifecycle(peer, id); }
inline int Lifecycle(OutOfLinePeer& peer, std::uint64_t id) { return PeerLifecycle(peer, id); }
inline int Lifecycle(Floor& floor, std::uint64_t id) {
  std::shared_ptr<std::promise<kelo::VdrSyncCode>> promise;
  std::shared_future<kelo::VdrSyncCode> future;
  {
    std::lock_guard<std::mutex> lock(floor.mutex);
    floor.ids.emplace(id, 0);
    promise = std::make_shared<std::promise<kelo::VdrSyncCode>>();
    future = promise->get_future().share();
  }
  { std::lock_guard<std::mutex> lock(floor.mutex); }
  promise->set_value(kelo::VdrSyncCode::kOk);
  const int got = static_cast<int>(future.get());
  std::lock_guard<std::mutex> lock(floor.mutex);
  floor.ids.erase(id);
  return got;
}

inline void End(kelo::SyncManager& registry, std::uint64_t id) { registry.destoryNode(id); }
inline void End(PeerRegistry& peer, std::uint64_t id) { peer.End(id); }
inline void End(OutOfLinePeer& peer, std::uint64_t id) { peer.End(id); }

inline void EndAll(kelo::SyncManager& registry) { registry.destoryAll(); }
inline void EndAll(PeerRegistry& peer) { peer.EndAll(); }
inline void EndAll(OutOfLinePeer& peer) { peer.EndAll(); }

// Every dump takes its registry's lock, as a caller's does (dump(), and the
// peers' Show()).
inline std::string Render(kelo::SyncManager& registry) { return registry.dump(); }
inline std::string Render(PeerRegistry& peer) { return peer.Show(); }
inline std::string Render(OutOfLinePeer& peer) { return peer.Show(); }

}  // namespace kelo_bench

#endif  // KELO_BENCH_REGISTRYCALLS_H_
