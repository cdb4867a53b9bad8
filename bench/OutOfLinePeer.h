// BASELINE, not library code: the peer of bench/PeerRegistry.h doing the same
// visible work as libkelo. The same calls, out of line behind a library
// boundary (libkelo_bench_peer.so, virtual like SyncManager's), and every
// teardown writes the registry's log line to both sinks. What it still lacks
// is the registry's guard against broken promises: a producer that lets go of
// its promise without a value leaves every consumer with a broken promise.
#ifndef KELO_BENCH_OUTOFLINEPEER_H_
#define KELO_BENCH_OUTOFLINEPEER_H_

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Utils/SyncManager.h"

namespace kelo_bench {

class __attribute__((visibility("default"))) OutOfLinePeer {
 public:
  using Code = kelo::VdrSyncCode;

  OutOfLinePeer();
  OutOfLinePeer(const OutOfLinePeer&) = delete;
  OutOfLinePeer& operator=(const OutOfLinePeer&) = delete;
  virtual ~OutOfLinePeer();

  // An empty handle once the promise was handed out.
  virtual std::shared_ptr<std::promise<Code>> GetPromise(std::uint64_t id);
  virtual std::shared_future<Code> GetFuture(std::uint64_t id);
  // Logs "destory <id> sharedF fetch true|false" on both sinks, sets 2 on an
  // entry whose promise nobody took, and erases it.
  virtual void End(std::uint64_t id);
  // Logs "debugshow:<Show()>", then ends every entry as End does.
  virtual void EndAll();
  // The registry's dump text, under the lock.
  virtual std::string Show();

 private:
  struct Entry {
    std::shared_ptr<std::promise<Code>> promise = std::make_shared<std::promise<Code>>();
    std::shared_future<Code> future = promise->get_future().share();
    bool taken = false;
  };

  std::string Render() const;

  std::mutex m_mutex;
  std::unordered_map<std::uint64_t, Entry> m_entries;
};

}  // namespace kelo_bench

#endif  // KELO_BENCH_OUTOFLINEPEER_H_
