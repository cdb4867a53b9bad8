/*
 * Maps each id to a promise, its shared future and a taken flag, all behind one mutex. Whichever
 * of GetFuture and GetPromise comes first creates the entry. Ending it logs, wakes waiters if the
 * promise was never taken, then erases it.
 */
#include "bench/OutOfLinePeer.h"

#include <sstream>

#include "platform/log/PerfLog.h"

namespace kelo_bench {
namespace {

using Code = OutOfLinePeer::Code;

// Named as the registry's step, so that the log lines are the same text.
void removeOneNode(std::uint64_t id, bool taken, std::promise<Code>* promise) {
  const auto printable_id = static_cast<unsigned long long>(id);
  // A taken promise belongs to its producer; a second set_value on it would throw
  // std::future_error.
  if (taken) {
    PERF_LOGI("destory %llu sharedF fetch true", printable_id);
    return;
  }
  PERF_LOGI("destory %llu sharedF fetch false", printable_id);
  if (promise != nullptr) promise->set_value(Code::kTornDown);
}

}  // namespace

OutOfLinePeer::OutOfLinePeer() = default;

OutOfLinePeer::~OutOfLinePeer() = default;

std::shared_ptr<std::promise<Code>> OutOfLinePeer::GetPromise(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Entry& entry = m_entries[id];
  if (entry.taken) return nullptr;
  entry.taken = true;
  return entry.promise;
}

std::shared_future<Code> OutOfLinePeer::GetFuture(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries[id].future;
}

void OutOfLinePeer::End(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_entries.find(id);
  if (it == m_entries.end()) {
    // An unknown id logs like an untaken entry, with no promise to set.
    removeOneNode(id, false, nullptr);
    return;
  }
  removeOneNode(id, it->second.taken, it->second.promise.get());
  m_entries.erase(it);
}

void OutOfLinePeer::EndAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_entries.empty()) {
    // Render, not Show: m_mutex is already held and not recursive.
    PERF_LOGI("debugshow:%s", Render().c_str());
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      removeOneNode(it->first, it->second.taken, it->second.promise.get());
      it = m_entries.erase(it);
    }
  }
  // Erasing keeps the bucket array; the swap frees it.
  std::unordered_map<std::uint64_t, Entry>().swap(m_entries);
}

std::string OutOfLinePeer::Show() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Render();
}

// The caller holds m_mutex. Open 7 and taken 8 give "size:2,content:(7 0)(8 1)", in unspecified
// order.
std::string OutOfLinePeer::Render() const {
  if (m_entries.empty()) return "empty";
  std::ostringstream text;
  text << "size:" << m_entries.size() << ",content:";
  for (const auto& [id, entry] : m_entries) text << "(" << id << " " << entry.taken << ")";
  return text.str();
}

}  // namespace kelo_bench
