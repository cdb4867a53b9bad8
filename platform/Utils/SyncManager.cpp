#include "platform/Utils/SyncManager.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/ProcessInstance.h"
#include "platform/log/PerfLog.h"

namespace kelo {
namespace {

bool IsReady(const std::shared_future<VdrSyncCode>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class CellBlock;

// Hands out space inside a CellBlock, and operator new's once that is used up
// or the block is sealed.
template <typename T>
struct BlockAllocator {
  using value_type = T;

  explicit BlockAllocator(CellBlock* owner) noexcept : block(owner) {}
  // Implicit, as allocators convert between their value types.
  template <typename U>
  BlockAllocator(const BlockAllocator<U>& other) noexcept  // NOLINT(google-explicit-constructor)
      : block(other.block) {}

  T* allocate(std::size_t n);
  void deallocate(T* pointer, std::size_t n) noexcept;

  CellBlock* block;
};

template <typename T, typename U>
bool operator==(const BlockAllocator<T>& a, const BlockAllocator<U>& b) {
  return a.block == b.block;
}
template <typename T, typename U>
bool operator!=(const BlockAllocator<T>& a, const BlockAllocator<U>& b) {
  return a.block != b.block;
}

// The no-broken-promise cell: the promise, and its own view of the future, so
// that when the last handle goes it can tell whether a value was ever set. A
// promise destroyed without one would hand every consumer a broken promise,
// which aborts the process under a C++ runtime built without exceptions.
struct PromiseCell {
  std::promise<VdrSyncCode> promise;
  std::shared_future<VdrSyncCode> future;

  explicit PromiseCell(const BlockAllocator<char>& allocator)
      : promise(std::allocator_arg, allocator), future(promise.get_future().share()) {}
  PromiseCell(const PromiseCell&) = delete;
  PromiseCell& operator=(const PromiseCell&) = delete;
  ~PromiseCell() {
    // No handle is left, so nobody can be setting a value concurrently.
    if (!IsReady(future)) promise.set_value(VdrSyncCode::kTornDown);
  }
};

// One allocation for a sync point's promise: the cell, and an arena from
// which the handles' control block and the promise's shared state are
// allocated through BlockAllocator. The shared state can outlive the cell
// (consumers keep their futures), so the block goes only when the cell and
// every allocation from its arena are gone. Whatever does not fit, in any
// C++ runtime, comes from operator new as usual. The arena and the cell's
// storage are raw memory that the promise and the cell construct into, left
// uninitialised on purpose.
class CellBlock {  // NOLINT(cppcoreguidelines-pro-type-member-init)
 public:
  // A promise in a new block, its handle and its shared future.
  static void Make(std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                   std::shared_future<VdrSyncCode>& future) {
    auto* block = new CellBlock;
    // Gives the block back if the cell cannot be built.
    struct Unmade {
      CellBlock* block;
      ~Unmade() {
        if (block != nullptr) block->Release();
      }
    } unmade{block};
    PromiseCell* cell = new (&block->m_cell) PromiseCell(BlockAllocator<char>(block));
    unmade.block = nullptr;
    // From here the handle owns the cell; if its control block cannot be
    // made, the handle's constructor ends the cell through Ending.
    handle = std::shared_ptr<std::promise<VdrSyncCode>>(&cell->promise, Ending{block},
                                                        BlockAllocator<char>(block));
    future = cell->future;
    // Later allocations, if a runtime makes any, may come from any thread.
    block->m_used = kArenaBytes;
  }

  void* Allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t offset = (m_used + alignment - 1) / alignment * alignment;
    if (alignment <= alignof(std::max_align_t) && offset <= kArenaBytes &&
        bytes <= kArenaBytes - offset) {
      m_used = offset + bytes;
      m_live.fetch_add(1, std::memory_order_relaxed);
      return m_arena + offset;
    }
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return ::operator new(bytes, std::align_val_t(alignment));
    }
    return ::operator new(bytes);
  }

  void Deallocate(void* pointer, std::size_t alignment) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    const auto arena = reinterpret_cast<std::uintptr_t>(m_arena);
    if (address >= arena && address < arena + kArenaBytes) {
      Release();
    } else if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(pointer, std::align_val_t(alignment));
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  // Room for the handles' control block and the promise's shared state as
  // measured: 128 bytes with libstdc++, 176 with libc++ over glibc or bionic
  // on x86-64 and arm64. Should a runtime need more, the rest comes from
  // operator new.
#if defined(_LIBCPP_VERSION)
  static constexpr std::size_t kArenaBytes = 192;
#else
  static constexpr std::size_t kArenaBytes = 128;
#endif

  // The handles' deleter: ends the cell when the last handle goes.
  struct Ending {
    CellBlock* block;
    void operator()(std::promise<VdrSyncCode>*) const noexcept {
      std::launder(reinterpret_cast<PromiseCell*>(&block->m_cell))->~PromiseCell();
      block->Release();
    }
  };

  CellBlock() = default;  // NOLINT(cppcoreguidelines-pro-type-member-init)

  void Release() noexcept {
    if (m_live.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // The cell, and every arena allocation not yet given back.
  std::atomic<int> m_live{1};
  std::size_t m_used = 0;
  alignas(std::max_align_t) unsigned char m_arena[kArenaBytes];
  alignas(PromiseCell) unsigned char m_cell[sizeof(PromiseCell)];
};

template <typename T>
T* BlockAllocator<T>::allocate(std::size_t n) {
  return static_cast<T*>(block->Allocate(n * sizeof(T), alignof(T)));
}

template <typename T>
void BlockAllocator<T>::deallocate(T* pointer, std::size_t) noexcept {
  block->Deallocate(pointer, alignof(T));
}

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

// Lets go of the process registry's entries at exit, as the destructor
// would, and leaves a working registry, empty, for the calls that come after.
struct ProcessRegistry {
  static void ReleaseAtExit(SyncManager& registry) {
    std::unordered_map<std::uint64_t, PromiseNode> entries;
    {
      std::lock_guard<std::mutex> lock(registry.m_mutex);
      entries.swap(registry.m_nodeMap);
    }
    // Dropping the entries sets 2 on every promise nobody else holds; the
    // consumers it wakes find the registry unlocked and empty.
  }
};

}  // namespace internal

PromiseNode::PromiseNode() : fetch(false) { CellBlock::Make(promise, sharedF); }

SyncManager& SyncManager::getInstance() {
  return internal::ProcessInstance<SyncManager, internal::ProcessRegistry::ReleaseAtExit>();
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
  auto entry = m_nodeMap.find(id);
  kelo::removeOneNode(id, entry == m_nodeMap.end() ? nullptr : &entry->second);
}

void SyncManager::destoryNode(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto entry = m_nodeMap.find(id);
  const bool found = entry != m_nodeMap.end();
  kelo::removeOneNode(id, found ? &entry->second : nullptr);
  if (found) m_nodeMap.erase(entry);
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
