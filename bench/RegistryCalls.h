// The same calls on the registry and on the peer (bench/PeerRegistry.h), so
// that one benchmark template measures both.
#ifndef KELO_BENCH_REGISTRYCALLS_H_
#define KELO_BENCH_REGISTRYCALLS_H_

#include <cstdint>
#include <string>

#include "bench/PeerRegistry.h"
#include "platform/Utils/SyncManager.h"

namespace kelo_bench {

// A consumer's first call: makes an open entry for a new id.
inline void Open(kelo::SyncManager& registry, std::uint64_t id) { registry.getFuture(id); }
inline void Open(PeerRegistry& peer, std::uint64_t id) { peer.GetFuture(id); }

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
inline int Lifecycle(PeerRegistry& peer, std::uint64_t id) {
  auto future = peer.GetFuture(id);
  auto promise = peer.GetPromise(id);
  promise->set_value(kelo::VdrSyncCode::kOk);
  const int got = static_cast<int>(future.get());
  peer.End(id);
  return got;
}

inline void End(kelo::SyncManager& registry, std::uint64_t id) { registry.destoryNode(id); }
inline void End(PeerRegistry& peer, std::uint64_t id) { peer.End(id); }

inline void EndAll(kelo::SyncManager& registry) { registry.destoryAll(); }
inline void EndAll(PeerRegistry& peer) { peer.EndAll(); }

// Both dumps take their registry's lock, as a caller's does (dump(), and the
// peer's Show()).
inline std::string Render(kelo::SyncManager& registry) { return registry.dump(); }
inline std::string Render(PeerRegistry& peer) { return peer.Show(); }

}  // namespace kelo_bench

#endif  // KELO_BENCH_REGISTRYCALLS_H_
