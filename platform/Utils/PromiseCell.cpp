#include "platform/Utils/PromiseCell.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>

namespace kelo {
namespace internal {
namespace {

class CellBlock;

// What a BlockAllocator allocates for: the promise's parts (its shared state
// and whatever the runtime keeps beside it), or the handles' control block.
struct ForPromise {};
struct ForControlBlock {};

// Hands out space inside a CellBlock, and operator new's once that is used up
// or the block is sealed.
template <typename T, typename Use>
struct BlockAllocator {
  using value_type = T;

  explicit BlockAllocator(CellBlock* owner) noexcept : block(owner) {}
  // Implicit, as allocators convert between their value types.
  template <typename U>
  // NOLINTNEXTLINE(google-explicit-constructor)
  BlockAllocator(const BlockAllocator<U, Use>& other) noexcept : block(other.block) {}

  T* allocate(std::size_t n);
  void deallocate(T* pointer, std::size_t n) noexcept;

  CellBlock* block;
};

template <typename T, typename U, typename Use>
bool operator==(const BlockAllocator<T, Use>& a, const BlockAllocator<U, Use>& b) {
  return a.block == b.block;
}
template <typename T, typename U, typename Use>
bool operator!=(const BlockAllocator<T, Use>& a, const BlockAllocator<U, Use>& b) {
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

  explicit PromiseCell(const BlockAllocator<char, ForPromise>& allocator)
      : promise(std::allocator_arg, allocator), future(promise.get_future().share()) {}
  PromiseCell(const PromiseCell&) = delete;
  PromiseCell& operator=(const PromiseCell&) = delete;

  // As the last handle goes: sets kTornDown unless a value was set. No
  // handle is left, so nobody can be setting a value concurrently. Inlined
  // into the handles' deleter, which runs for every sync point.
  [[gnu::always_inline]] void Settle() {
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
//
// The block goes with the last of its parts: the cell, and every arena
// allocation. They go in an order that needs no read-modify-write of the
// count. The cell ends only when the handles' control block is given back,
// and until it has counted itself (and that control block) out it holds the
// promise's shared state, so nothing else of the block can go meanwhile, on
// any thread. What goes after, the shared state and what it holds, goes on
// the thread that lets go of the state's last reference, which the state's
// own count orders after the cell's end.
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
    PromiseCell* cell = new (&block->m_cell) PromiseCell(BlockAllocator<char, ForPromise>(block));
    unmade.block = nullptr;
    // From here the handle owns the cell, which ends as the handle's control
    // block is given back. Should that control block not be made, the cell
    // ends here: settled first, since the handle's constructor calls Ending
    // only where the library is built with C++ exceptions.
    struct Unowned {
      CellBlock* block;
      ~Unowned() {
        if (block != nullptr) block->EndUnowned();
      }
    } unowned{block};
    handle = std::shared_ptr<std::promise<VdrSyncCode>>(
        &cell->promise, Ending{block}, BlockAllocator<char, ForControlBlock>(block));
    unowned.block = nullptr;
    future = cell->future;
    // Sealed: neither runtime allocates for a promise once it is made, and an
    // allocation after this point, should one come, takes no arena space.
    block->m_used = kArenaBytes;
  }

  template <typename Use>
  void* Allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t offset = (m_used + alignment - 1) / alignment * alignment;
    // Strictly inside the arena: once it is sealed (or full), even a request
    // of 0 bytes goes to operator new.
    if (alignment <= alignof(std::max_align_t) && offset < kArenaBytes &&
        bytes <= kArenaBytes - offset) {
      m_used = offset + bytes;
      // Arena space is handed out only while Make runs, on its thread, before
      // anything of the block is visible to another. The control block's
      // space goes with the cell (see EndCell).
      if (std::is_same_v<Use, ForControlBlock>) {
        m_controlBlockInArena = true;
      } else {
        ++m_parts;
      }
      return m_arena + offset;
    }
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return ::operator new(bytes, std::align_val_t(alignment));
    }
    return ::operator new(bytes);
  }

  // Static: a part that came from operator new (a C++ runtime's part that
  // did not fit in the arena) can outlive the block, and its release touches
  // nothing of the block but its address.
  template <typename Use>
  static void Deallocate(CellBlock* block, void* pointer, std::size_t alignment) noexcept {
    bool inArena;
    if (std::is_same_v<Use, ForControlBlock>) {
      inArena = block->m_controlBlockInArena;
      block->EndCell();
    } else {
      static_assert(offsetof(CellBlock, m_arena) == 0, "the arena is where the block starts");
      const auto address = reinterpret_cast<std::uintptr_t>(pointer);
      const auto arena = reinterpret_cast<std::uintptr_t>(block);
      inArena = address >= arena && address < arena + kArenaBytes;
      if (inArena) block->Release();
    }
    if (inArena) return;
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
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

  // The handles' deleter, as the last handle goes.
  struct Ending {
    CellBlock* block;
    void operator()(std::promise<VdrSyncCode>*) const noexcept {
      // The cell ends as the control block is given back: at once, unless a
      // weak_ptr still holds it.
      block->Cell()->Settle();
    }
  };

  CellBlock() = default;  // NOLINT(cppcoreguidelines-pro-type-member-init)

  PromiseCell* Cell() noexcept { return std::launder(reinterpret_cast<PromiseCell*>(&m_cell)); }

  // Ends the cell, and counts it out with the control block's arena space.
  // Inlined into the control block's release, which runs for every sync
  // point.
  [[gnu::always_inline]] void EndCell() noexcept {
    PromiseCell* cell = Cell();
    // Holds the shared state, and with it the rest of the block, until the
    // count is down.
    const std::shared_future<VdrSyncCode> state = std::move(cell->future);
    cell->~PromiseCell();
    Release();
  }  // `state` goes here: perhaps the state's last reference, and the block's.

  // The cell of a handle whose control block could not be made.
  [[gnu::cold, gnu::noinline]] void EndUnowned() noexcept {
    Cell()->Settle();
    EndCell();
  }

  // Counts out one part, and gives the block back with the last. A plain
  // count: the parts go one after another (see the class comment).
  void Release() noexcept {
    if (--m_parts == 0) delete this;
  }

  // First, so that the promise's shared state, the arena's first allocation,
  // starts where the block does: what a kept future points at is then the
  // block's own address, and a leak checker counts the block as reachable
  // rather than "possibly lost" through pointers into its middle.
  alignas(std::max_align_t) unsigned char m_arena[kArenaBytes];
  // The cell (with the control block's space, where that came from the
  // arena), and every other arena allocation not yet given back.
  int m_parts = 1;
  bool m_controlBlockInArena = false;  // beside m_parts, where it takes no room
  std::size_t m_used = 0;
  alignas(PromiseCell) unsigned char m_cell[sizeof(PromiseCell)];
};

template <typename T, typename Use>
T* BlockAllocator<T, Use>::allocate(std::size_t n) {
  return static_cast<T*>(block->Allocate<Use>(n * sizeof(T), alignof(T)));
}

template <typename T, typename Use>
void BlockAllocator<T, Use>::deallocate(T* pointer, std::size_t) noexcept {
  CellBlock::Deallocate<Use>(block, pointer, alignof(T));
}

}  // namespace

void MakePromiseCell(std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                     std::shared_future<VdrSyncCode>& future) {
  CellBlock::Make(handle, future);
}

}  // namespace internal
}  // namespace kelo
