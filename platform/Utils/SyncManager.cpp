#include "platform/Utils/SyncManager.h"

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/ProcessInstance.h"
#include "platform/Utils/PromiseCell.h"
#include "platform/Utils/SyncTrace.h"
#include "platform/log/PerfLog.h"

namespace kelo {
namespace {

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
  if (node != nullptr && !internal::HoldsValue(node->sharedF))
    node->promise->set_value(VdrSyncCode::kTornDown);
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

// The two texts of one "debugshow" line, handed out in the order the sinks
// are written.
struct DumpTexts {
  std::string forAndroidLog;
  std::string forDiagnostics;
  int handedOut = 0;

  const char* Next() { return (handedOut++ == 0 ? forAndroidLog : forDiagnostics).c_str(); }
};

// The process registry once its exit release has run, null until then.
// Written under that registry's m_mutex; every registry reads it under its
// own, and only the process registry's reads can see it equal to itself.
std::atomic<const SyncManager*> g_closedRegistry{nullptr};

bool IsClosed(const SyncManager* registry) {
  return g_closedRegistry.load(std::memory_order_relaxed) == registry;
}

// The process registry once built, the one registry that traces: a
// registry a caller constructs writes nothing to the trace, so that the
// counter of live sync points is the process registry's alone.
std::atomic<const SyncManager*> g_processRegistry{nullptr};

// Whether `registry` writes the trace, once trace::On() has said that the
// trace is recorded.
bool TracesHere(const SyncManager* registry) {
  return g_processRegistry.load(std::memory_order_relaxed) == registry && !IsClosed(registry);
}

bool Traced(const SyncManager* registry) { return internal::trace::On() && TracesHere(registry); }

// The events of one call, out of line and cold: while nobody records, a call
// pays for the trace::On() check alone.
[[gnu::cold, gnu::noinline]] void TraceEnded(std::uint64_t id) {
  internal::trace::EndAsync(internal::trace::SyncPointName(id).c_str(),
                            internal::trace::Cookie(id));
}

[[gnu::cold, gnu::noinline]] void TraceLive(std::size_t live) {
  internal::trace::SetCounter(internal::trace::kLiveCounter, static_cast<std::int64_t>(live));
}

[[gnu::cold, gnu::noinline]] void TraceOpened(const SyncManager* registry, std::uint64_t id,
                                              std::size_t live) {
  if (!TracesHere(registry)) return;
  internal::trace::BeginAsync(internal::trace::SyncPointName(id).c_str(),
                              internal::trace::Cookie(id));
  TraceLive(live);
}

[[gnu::cold, gnu::noinline]] void TraceHandedOut(const SyncManager* registry, std::uint64_t id,
                                                 bool created, std::size_t live) {
  if (!TracesHere(registry)) return;
  if (created) TraceOpened(registry, id, live);
  internal::trace::BeginSlice(internal::trace::SyncPointName(id, true).c_str());
  internal::trace::EndSlice();
}

[[gnu::cold, gnu::noinline]] void TraceErased(const SyncManager* registry, std::uint64_t id,
                                              std::size_t live) {
  if (!TracesHere(registry)) return;
  TraceEnded(id);
  TraceLive(live);
}

// What the closed registry hands out for an id it has no entry for: a future
// that holds kTornDown. Made on first need, under the closed registry's
// m_mutex, and never destroyed, since calls may come until the process ends.
const SyncManager::SharedFuture* g_tornDownFuture = nullptr;

const SyncManager::SharedFuture& TornDownFuture() {
  if (g_tornDownFuture == nullptr) {
    PromiseNode made;
    made.promise->set_value(VdrSyncCode::kTornDown);
    g_tornDownFuture = new SyncManager::SharedFuture(std::move(made.sharedF));
  }
  return *g_tornDownFuture;
}

}  // namespace

namespace internal {

// Ends the process registry's sync points at exit and closes it: it makes no
// entry from then on (see getPromise and getFuture). The entries stay, so
// that a late consumer still gets its sync point's future. Allocates and
// frees nothing: an exit() from a signal handler may have interrupted an
// allocation on this very thread, and the allocator's lock would then never
// be released.
struct ProcessRegistry {
  static void Built(SyncManager& registry) {
    trace::Setup();
    g_processRegistry.store(&registry, std::memory_order_relaxed);
  }

  static void ReleaseAtExit(SyncManager& registry) {
    if (!LockWithinExitBound(registry.m_mutex)) return;
    std::lock_guard<std::mutex> lock(registry.m_mutex, std::adopt_lock);
    const bool traced = Traced(&registry);
    for (auto& [id, node] : registry.m_nodeMap) {
      if (!node.fetch) {
        // Never handed out, so nobody else can set it.
        if (!HoldsValue(node.sharedF)) node.promise->set_value(VdrSyncCode::kTornDown);
      } else {
        // Left to its producer, as an erased entry's is: where this was the
        // last handle, the cell sets 2 as it goes. The block's parts stay in
        // its own storage while the entry keeps the future; only a control
        // block too large for the block's arena came from operator new, and
        // goes here. The cell gets a copy of the future, since the entry
        // keeps its own for late consumers.
        CopyFutureToCell(node.promise, node.sharedF);
        node.promise.reset();
      }
      if (traced) TraceEnded(id);
    }
    if (traced) TraceLive(0);
    g_closedRegistry.store(&registry, std::memory_order_relaxed);
  }
};

}  // namespace internal

PromiseNode::PromiseNode() : fetch(false) { internal::MakePromiseCell(promise, sharedF); }

// The registry's own entries, whose futures it hands over before letting go (PromiseCell.h).
PromiseNode::PromiseNode(internal::RegistryEntry) : fetch(false) {
  internal::MakeEntryPromiseCell(promise, sharedF);
}

SyncManager& SyncManager::getInstance() {
  return internal::ProcessInstance<SyncManager, internal::ProcessRegistry::Built,
                                   internal::ProcessRegistry::ReleaseAtExit>();
}

SyncManager::SyncManager() = default;

SyncManager::~SyncManager() {
  for (auto& entry : m_nodeMap)
    internal::HandOverFuture(entry.second.promise, entry.second.sharedF);
}

std::pair<bool, SyncManager::PromiseHandle> SyncManager::getPromise(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (IsClosed(this)) return {false, nullptr};
  auto [entry, created] = m_nodeMap.try_emplace(id, internal::RegistryEntry());
  PromiseNode& node = entry->second;
  if (!created && node.fetch) return {false, nullptr};
  node.fetch = true;
  if (internal::trace::On()) TraceHandedOut(this, id, created, m_nodeMap.size());
  return {true, node.promise};
}

std::pair<bool, SyncManager::SharedFuture> SyncManager::getFuture(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (IsClosed(this)) {
    const auto entry = m_nodeMap.find(id);
    return {true, entry != m_nodeMap.end() ? entry->second.sharedF : TornDownFuture()};
  }
  const auto [entry, created] = m_nodeMap.try_emplace(id, internal::RegistryEntry());
  if (created && internal::trace::On()) TraceOpened(this, id, m_nodeMap.size());
  return {true, entry->second.sharedF};
}

void SyncManager::removeOneNode(std::uint64_t id) {
  auto entry = m_nodeMap.find(id);
  kelo::removeOneNode(id, entry == m_nodeMap.end() ? nullptr : &entry->second);
}

void SyncManager::destoryNode(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto entry = m_nodeMap.find(id);
  const bool found = entry != m_nodeMap.end();
  kelo::removeOneNode(id, found ? &entry->second : nullptr);
  if (!found) return;
  internal::HandOverFuture(entry->second.promise, entry->second.sharedF);
  m_nodeMap.erase(entry);
  if (internal::trace::On()) TraceErased(this, id, m_nodeMap.size());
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
  const bool traced = Traced(this);
  const internal::trace::Slice slice(traced, internal::trace::kDestroyAllSlice);
  if (!m_nodeMap.empty()) {
    // Each sink gets a text of its own (the line's argument is evaluated once
    // per sink), and both are made before either sink is written: a failed
    // allocation then logs nothing anywhere.
    DumpTexts texts{showLocked(), showLocked()};
    PERF_LOGI("debugshow:%s", texts.Next());
    for (auto entry = m_nodeMap.begin(); entry != m_nodeMap.end();) {
      const std::uint64_t id = entry->first;
      kelo::removeOneNode(id, &entry->second);
      internal::HandOverFuture(entry->second.promise, entry->second.sharedF);
      entry = m_nodeMap.erase(entry);
      if (traced) TraceErased(this, id, m_nodeMap.size());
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
