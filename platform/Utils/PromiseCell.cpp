#include "platform/Utils/PromiseCell.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>

namespace kelo {
namespace internal {
namespace {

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

// Ends the process if a failure unwinds out of its scope. Where the library
// is built without C++ exceptions, a noexcept function does not end the
// process when an exception the runtime raised underneath passes through it:
// the unwinder runs this cleanup instead.
struct EndsProcessOnUnwind {
  EndsProcessOnUnwind() = default;
  EndsProcessOnUnwind(const EndsProcessOnUnwind&) = delete;
  EndsProcessOnUnwind& operator=(const EndsProcessOnUnwind&) = delete;
  ~EndsProcessOnUnwind() {
    if (!done) std::terminate();
  }
  bool done = false;
};

// The promise, and its own view of the future, so that when the last handle
// goes it can tell whether a value was ever set.
struct PromiseCell {
  std::promise<VdrSyncCode> promise;
  std::shared_future<VdrSyncCode> future;

  explicit PromiseCell(const BlockAllocator<char>& allocator)
      : promise(std::allocator_arg, allocator), future(promise.get_future().share()) {}
  PromiseCell(const PromiseCell&) = delete;
  PromiseCell& operator=(const PromiseCell&) = delete;
  ~PromiseCell() {
    // No handle is left, so nobody can be setting a value concurrently.
    EndsProcessOnUnwind failureEndsTheProcess;
    // KELO_BENCH_WITHOUT_READINESS_CHECK drops the guarantee. Only
    // bench/CMakeLists.txt defines it, for a copy of the library that is
    // never installed, to measure what the check costs.
#if !defined(KELO_BENCH_WITHOUT_READINESS_CHECK)
    if (!HoldsValue(future)) promise.set_value(VdrSyncCode::kTornDown);
#endif
    failureEndsTheProcess.done = true;
  }
};

// The block: the cell, and an arena from which the handles' control block
// and the promise's shared state are allocated through BlockAllocator. The
// arena and the cell's storage are raw memory that the promise and the cell
// construct into, left uninitialised on purpose.
class CellBlock {  // NOLINT(cppcoreguidelines-pro-type-member-init)
 public:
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
    const int partsBefore = block->m_live.load(std::memory_order_relaxed);
    handle = std::shared_ptr<std::promise<VdrSyncCode>>(&cell->promise, Ending{block},
                                                        BlockAllocator<char>(block));
    // A control block from the arena is given back only after its deleter has
    // ended the cell, always: its release then stands for the cell's too.
    if (block->m_live.load(std::memory_order_relaxed) > partsBefore) {
      block->m_cellGoesWithControlBlock = true;
      block->m_live.store(partsBefore, std::memory_order_relaxed);
    }
    future = cell->future;
    // Sealed: later allocations, if a runtime makes any, may come from any
    // thread, and take no arena space.
    block->m_used = kArenaBytes;
  }

  void* Allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t offset = (m_used + alignment - 1) / alignment * alignment;
    // Strictly inside the arena: once it is sealed (or full), even a request
    // of 0 bytes goes to operator new.
    if (alignment <= alignof(std::max_align_t) && offset < kArenaBytes &&
        bytes <= kArenaBytes - offset) {
      m_used = offset + bytes;
      // Arena space is handed out only while Make runs, on its thread, before
      // anything of the block is visible to another: no read-modify-write.
      m_live.store(m_live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
  // operator new; a build may set a size of its own (the CMake cache variable
  // of the same name), as the lane that tests that fallback does.
#if defined(KELO_CELL_ARENA_BYTES)
  static constexpr std::size_t kArenaBytes = KELO_CELL_ARENA_BYTES;
#elif defined(_LIBCPP_VERSION)
  static constexpr std::size_t kArenaBytes = 192;
#else
  static constexpr std::size_t kArenaBytes = 128;
#endif

  // The handles' deleter: ends the cell when the last handle goes.
  struct Ending {
    CellBlock* block;
    void operator()(std::promise<VdrSyncCode>*) const noexcept {
      std::launder(reinterpret_cast<PromiseCell*>(&block->m_cell))->~PromiseCell();
      if (!block->m_cellGoesWithControlBlock) block->Release();
    }
  };

  CellBlock() = default;  // NOLINT(cppcoreguidelines-pro-type-member-init)

  void Release() noexcept {
    // The last part left (the count is 1) can only be ours: nothing adds to
    // the count once the block is sealed, so the last release needs no
    // read-modify-write. The acquire orders every other part's release before
    // the delete.
    if (m_live.load(std::memory_order_acquire) == 1 ||
        m_live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  // First, so that the promise's shared state, the arena's first allocation,
  // starts where the block does: what a kept future points at is then the
  // block's own address, and a leak checker counts the block as reachable
  // rather than "possibly lost" through pointers into its middle.
  alignas(std::max_align_t) unsigned char m_arena[kArenaBytes];
  // The cell (unless it goes with the control block), and every arena
  // allocation not yet given back.
  std::atomic<int> m_live{1};
  bool m_cellGoesWithControlBlock = false;  // beside m_live, where it takes no room
  std::size_t m_used = 0;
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

}  // namespace

void MakePromiseCell(std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                     std::shared_future<VdrSyncCode>& future) {
  CellBlock::Make(handle, future);
}

}  // namespace internal
}  // namespace kelo
