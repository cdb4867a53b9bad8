#include "platform/Utils/SyncManager.h"

#include <chrono>
#include <sstream>

#include "platform/log/PerfLog.h"

namespace kelo {
namespace {

bool IsReady(const std::shared_future<VdrSyncCode>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Promise and handle counts share one allocation, as with make_shared. The
// cell keeps its own view of the future so that, when the last handle goes,
// it can tell whether a value was ever set: a promise destroyed without one
// would hand every consumer a broken promise, which aborts the process under
// a C++ runtime built without exceptions.
struct PromiseCell {
  std::promise<VdrSyncCode> promise;
  std::shared_future<VdrSyncCode> future = promise.get_future().share();

  PromiseCell() = default;
  PromiseCell(const PromiseCell&) = delete;
  PromiseCell& operator=(const PromiseCell&) = delete;
  ~PromiseCell() {
    // No handle is left, so nobody can be setting a value concurrently.
    if (!IsReady(future)) promise.set_value(VdrSyncCode::kTornDown);
  }
};

}  // namespace

PromiseNode::PromiseNode() : fetch(false) {
  auto cell = std::make_shared<PromiseCell>();
  sharedF = cell->future;
  promise = std::shared_ptr<std::promise<VdrSyncCode>>(cell, &cell->promise);
}

SyncManager& SyncManager::getInstance() {
  static SyncManager instance;
  return instance;
}

SyncManager::SyncManager() = default;

SyncManager::~SyncManager() = default;

std::pair<bool, SyncManager::PromiseHandle> SyncManager::getPromise(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto [entry, created] = m_nodeMap.try_emplace(id);
  PromiseNode& node = entry->second;
  if (!created && node.fetch) return {false, nullptr};
  node.fetch = true;
  return {true, node.promise};
}

std::pair<bool, SyncManager::SharedFuture> SyncManager::getFuture(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return {true, m_nodeMap[id].sharedF};
}

void SyncManager::removeOneNode(std::uint64_t id) {
  PromiseNode& node = m_nodeMap[id];
  const auto printable_id = static_cast<unsigned long long>(id);
  if (!node.sharedF.valid()) {
    PERF_LOGI("destory %llu sharedF(invalidState)", printable_id);
    return;
  }
  if (node.fetch) {
    PERF_LOGI("destory %llu sharedF fetch true", printable_id);
    return;
  }
  PERF_LOGI("destory %llu sharedF fetch false", printable_id);
  // A promise takes one value; a second set_value would abort without
  // exceptions.
  if (!IsReady(node.sharedF)) node.promise->set_value(VdrSyncCode::kTornDown);
}

void SyncManager::destoryNode(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  removeOneNode(id);
  m_nodeMap.erase(id);
}

// Unchecked, since it cannot name its lock to callers outside the class: the
// library runs it only through showLocked(), which requires m_mutex.
std::string SyncManager::show() KELO_NO_THREAD_SAFETY_ANALYSIS {
  if (m_nodeMap.empty()) return "empty";
  std::ostringstream text;
  // A stream swallows a failed allocation and only sets badbit, which would
  // return a cut text as if it were whole; this way the failure reaches the
  // caller as any other allocation failure does.
  text.exceptions(std::ios_base::badbit);
  text << "size:" << m_nodeMap.size() << ",content:";
  for (const auto& [id, node] : m_nodeMap) {
    text << "(" << id << " " << node.fetch << ")";
  }
  return text.str();
}

void SyncManager::destoryAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_nodeMap.empty()) {
    PERF_LOGI("debugshow:%s", showLocked().c_str());
    for (auto it = m_nodeMap.begin(); it != m_nodeMap.end();) {
      removeOneNode(it->first);
      it = m_nodeMap.erase(it);
    }
  }
  // A fresh map, so the old bucket storage is freed as well.
  std::unordered_map<std::uint64_t, PromiseNode>().swap(m_nodeMap);
}

std::string SyncManager::dump() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return showLocked();
}

}  // namespace kelo
