#include "platform/Utils/SyncManager.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <new>
#include <system_error>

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

// The teardown decision for one entry, `node` null for an id without one:
// that id is logged as an open entry would be, and nothing else happens.
// Named as the member it serves, since the log lines carry the name.
void removeOneNode(std::uint64_t id, PromiseNode* node) {
  const auto printable_id = static_cast<unsigned long long>(id);
  if (node != nullptr && !node->sharedF.valid()) {
    PERF_LOGI("destory %llu sharedF(invalidState)", printable_id);
    return;
  }
  if (node != nullptr && node->fetch) {
    PERF_LOGI("destory %llu sharedF fetch true", printable_id);
    return;
  }
  PERF_LOGI("destory %llu sharedF fetch false", printable_id);
  // A promise takes one value; a second set_value would abort without
  // exceptions.
  if (node != nullptr && !IsReady(node->sharedF)) node->promise->set_value(VdrSyncCode::kTornDown);
}

// Decimal digits of `value`.
std::size_t Digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

char* AppendDecimal(char* out, std::uint64_t value) {
  return std::to_chars(out, out + 20, value).ptr;
}

char* AppendText(char* out, std::string_view text) {
  return std::copy(text.begin(), text.end(), out);
}

}  // namespace

namespace internal {

// The process's registry. Threads may still call into it while the process
// exits, after every exit handler has run, so the object is never destroyed:
// at exit only its entries are let go (ReleaseAtExit), and the registry goes
// on working, empty, for whatever calls come after.
struct ProcessRegistry {
  static SyncManager& Get() {
    static SyncManager* const registry = [] {
      auto* made = new (&storage) SyncManager;
      // Like the destructor registration of a function-local static: should
      // it fail (no memory), the entries simply stay until the process ends.
      (void)std::atexit(ReleaseAtExit);
      return made;
    }();
    return *registry;
  }

  // What the destructor would do to the entries, leaving a working registry.
  static void ReleaseAtExit() {
    SyncManager& registry = Get();
    std::unordered_map<std::uint64_t, PromiseNode> entries;
    {
      std::lock_guard<std::mutex> lock(registry.m_mutex);
      entries.swap(registry.m_nodeMap);
    }
    // Dropping the entries sets 2 on every promise nobody else holds; the
    // consumers it wakes find the registry unlocked and empty.
  }

  alignas(SyncManager) static unsigned char storage[sizeof(SyncManager)];
};

alignas(SyncManager) unsigned char ProcessRegistry::storage[sizeof(SyncManager)];

}  // namespace internal

PromiseNode::PromiseNode() : fetch(false) {
  auto cell = std::make_shared<PromiseCell>();
  sharedF = cell->future;
  promise = std::shared_ptr<std::promise<VdrSyncCode>>(cell, &cell->promise);
}

SyncManager& SyncManager::getInstance() { return internal::ProcessRegistry::Get(); }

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
  auto entry = m_nodeMap.find(id);
  kelo::removeOneNode(id, entry == m_nodeMap.end() ? nullptr : &entry->second);
}

void SyncManager::destoryNode(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto entry = m_nodeMap.find(id);
  if (entry == m_nodeMap.end()) {
    kelo::removeOneNode(id, nullptr);
    return;
  }
  kelo::removeOneNode(id, &entry->second);
  m_nodeMap.erase(entry);
}

// Unchecked, since it cannot name its lock to callers outside the class: the
// library runs it only through showLocked(), which requires m_mutex.
std::string SyncManager::show() KELO_NO_THREAD_SAFETY_ANALYSIS {
  if (m_nodeMap.empty()) return "empty";
  constexpr std::string_view kHead = "size:", kContent = ",content:";
  std::size_t length = kHead.size() + Digits(m_nodeMap.size()) + kContent.size();
  for (const auto& entry : m_nodeMap) length += Digits(entry.first) + 4;  // "(", " ", flag, ")"
  // One allocation, whose failure is a plain std::bad_alloc.
  std::string text(length, '\0');
  char* out = text.data();
  out = AppendDecimal(AppendText(out, kHead), m_nodeMap.size());
  out = AppendText(out, kContent);
  for (const auto& [id, node] : m_nodeMap) {
    *out++ = '(';
    out = AppendDecimal(out, id);
    *out++ = ' ';
    *out++ = node.fetch ? '1' : '0';
    *out++ = ')';
  }
  return text;
}

void SyncManager::destoryAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_nodeMap.empty()) {
    PERF_LOGI("debugshow:%s", showLocked().c_str());
    for (auto entry = m_nodeMap.begin(); entry != m_nodeMap.end();) {
      kelo::removeOneNode(entry->first, &entry->second);
      entry = m_nodeMap.erase(entry);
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
