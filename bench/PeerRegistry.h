// BASELINE, not library code: the registry a camera module would write for
// itself instead of using libkelo. One mutex, one hash map from id to promise,
// shared future and taken flag, and the same calls: hand out a future, hand out
// the promise once, end an entry (releasing waiters with 2) or all of them,
// and render the entries. No logging, no guard against broken promises, and
// nothing exported: the plainest code that does the job, for the benchmarks to
// measure libkelo against.
#ifndef KELO_BENCH_PEERREGISTRY_H_
#define KELO_BENCH_PEERREGISTRY_H_

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "platform/Utils/SyncManager.h"

namespace kelo_bench {

class PeerRegistry {
 public:
  using Code = kelo::VdrSyncCode;

  std::shared_future<Code> GetFuture(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries[id].future;
  }

  std::shared_ptr<std::promise<Code>> GetPromise(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry& entry = m_entries[id];
    if (entry.taken) return nullptr;
    entry.taken = true;
    return entry.promise;
  }

  void End(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    Release(it->second);
    m_entries.erase(it);
  }

  void EndAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      Release(it->second);
      it = m_entries.erase(it);
    }
    std::unordered_map<std::uint64_t, Entry>().swap(m_entries);
  }

  std::string Show() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.empty()) return "empty";
    std::ostringstream text;
    text << "size:" << m_entries.size() << ",content:";
    for (const auto& [id, entry] : m_entries) text << "(" << id << " " << entry.taken << ")";
    return text.str();
  }

 private:
  struct Entry {
    std::shared_ptr<std::promise<Code>> promise = std::make_shared<std::promise<Code>>();
    std::shared_future<Code> future = promise->get_future().share();
    bool taken = false;
  };

  static void Release(Entry& entry) {
    if (!entry.taken) entry.promise->set_value(Code::kTornDown);
  }

  std::mutex m_mutex;
  std::unordered_map<std::uint64_t, Entry> m_entries;
};

}  // namespace kelo_bench

#endif  // KELO_BENCH_PEERREGISTRY_H_
