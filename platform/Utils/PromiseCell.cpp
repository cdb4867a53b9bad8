#include "platform/Utils/PromiseCell.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>

#if defined(KELO_CELL_ARENA_PROBE)
// Compiled, never run, by the configure step (cmake/CellArenaProbe.cmake),
// which reads the part sizes that follow from the object file; the arena's
// size does not change them.
#define KELO_CELL_ARENA_BYTES 0
#else
// KELO_CELL_ARENA_BYTES: what the configure step read from this file's probe
// build, or the size the build was given; a platform tree takes its record
// (android/libkelo).
#include "KeloCellArena.h"
#endif

namespace kelo {
namespace internal {
namespace {

using Promise = std::promise<VdrSyncCode>;
using SharedFuture = std::shared_future<VdrSyncCode>;

class CellBlock;

// What a BlockAllocator allocates for: the promise's parts (its shared state
// and whatever the runtime keeps beside it), or the handles' control block.
struct ForPromise {};
struct ForControlBlock {};

// Arena space is handed out at this alignment; a part that needs more comes
// from operator new.
constexpr std::size_t kArenaAlignment = alignof(void*);

#if defined(KELO_CELL_ARENA_PROBE)
// The text a part leaves in the object file: "KELO_CELL_PART[<bytes>]", the
// bytes in ten digits.
struct PartText {
  char chars[sizeof("KELO_CELL_PART[0123456789]")];
};

constexpr PartText MakePartText(std::size_t bytes) {
  PartText text{};
  const char head[] = "KELO_CELL_PART[";
  std::size_t at = 0;
  for (; head[at] != '\0'; ++at) text.chars[at] = head[at];
  for (std::size_t place = 1000000000; place > 0; place /= 10, ++at) {
    text.chars[at] = static_cast<char>('0' + bytes / place % 10);
  }
  text.chars[at] = ']';
  return text;
}

// Every part type a C++ runtime allocates through a BlockAllocator, with the
// arena space it takes (none where it needs more than the arena's alignment).
template <typename T, typename Use>
struct PartRecord {
  static constexpr std::size_t kUnits = (sizeof(T) + kArenaAlignment - 1) / kArenaAlignment;
  static constexpr PartText kText =
      MakePartText(alignof(T) > kArenaAlignment ? 0 : kUnits * kArenaAlignment);
};
#endif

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

// The block: the promise, the cell's view of its future (so that when the
// last handle goes it can tell whether a value was ever set), and an arena
// from which the handles' control block and the promise's shared state are
// allocated through BlockAllocator. The arena and the storage of the promise
// and the future are raw memory that they are constructed into, left
// uninitialised on purpose.
//
// The cell's future is a copy of its own where the promise was made for a
// caller (MakePromiseCell). For a registry entry (MakeEntryPromiseCell) it is
// empty, and the entry hands its own future over just before it lets go of
// its handle (HandOverFuture); the entry's handle keeps the last one from
// going before that.
//
// The block goes with the last of its parts: the cell (the promise and its
// future), and every arena allocation. They go in an order that needs no
// read-modify-write of the count. The cell ends only when the handles'
// control block is given back, and until it has counted itself (and that
// control block) out it holds the promise's shared state, so nothing else of
// the block can go meanwhile, on any thread. What goes after, the shared
// state and what it holds, goes on the thread that lets go of the state's
// last reference, which the state's own count orders after the cell's end.
// A cell whose future was never handed over (an entry never inserted) holds
// no reference then, and nobody else holds one either.
class CellBlock {  // NOLINT(cppcoreguidelines-pro-type-member-init)
 public:
  static void Make(std::shared_ptr<Promise>& handle, SharedFuture& future, bool forEntry) {
    auto* block = new CellBlock;
    // Gives the block back if the promise cannot be built.
    struct Unmade {
      CellBlock* block;
      ~Unmade() {
        if (block != nullptr) block->Release();
      }
    } unmade{block};
    Promise* promise = new (&block->m_promise)
        Promise(std::allocator_arg, BlockAllocator<char, ForPromise>(block));
    unmade.block = nullptr;
    new (&block->m_future) SharedFuture(promise->get_future().share());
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
    handle =
        std::shared_ptr<Promise>(promise, Ending{}, BlockAllocator<char, ForControlBlock>(block));
    unowned.block = nullptr;
    if (forEntry) {
      future = std::move(block->Future());
    } else {
      future = block->Future();
    }
    // Sealed: neither runtime allocates for a promise once it is made, and an
    // allocation after this point, should one come, takes no arena space.
    block->m_used = kArenaBytes;
  }

  static CellBlock* Of(const Promise* promise) noexcept {
    return reinterpret_cast<CellBlock*>(const_cast<unsigned char*>(
        reinterpret_cast<const unsigned char*>(promise) - offsetof(CellBlock, m_promise)));
  }

  SharedFuture& Future() noexcept {
    return *std::launder(reinterpret_cast<SharedFuture*>(&m_future));
  }

  template <typename Use>
  void* Allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t offset = (m_used + alignment - 1) / alignment * alignment;
    // Strictly inside the arena: once it is sealed (or full), even a request
    // of 0 bytes goes to operator new.
    if (alignment <= kArenaAlignment && offset < kArenaBytes && bytes <= kArenaBytes - offset) {
      m_used = static_cast<std::uint16_t>(offset + bytes);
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
  // Room for the handles' control block and the promise's shared state, as
  // the configure step measured them for the C++ runtime, or as the build
  // set it (the CMake cache variable of the same name, as the lanes that test
  // the fallback do). What does not fit comes from operator new.
  static constexpr std::size_t kArenaBytes = KELO_CELL_ARENA_BYTES;
  static_assert(kArenaBytes <= UINT16_MAX, "the arena's use is counted in 16 bits");

  // The handles' deleter, as the last handle goes: empty, since the block is
  // found from the promise's address.
  struct Ending {
    void operator()(Promise* promise) const noexcept {
      // The cell ends as the control block is given back: at once, unless a
      // weak_ptr still holds it.
      Of(promise)->Settle();
    }
  };

  CellBlock() = default;  // NOLINT(cppcoreguidelines-pro-type-member-init)

  Promise& ThePromise() noexcept { return *std::launder(reinterpret_cast<Promise*>(&m_promise)); }

  // As the last handle goes: sets kTornDown unless a value was set. No
  // handle is left, so nobody can be setting a value concurrently. Inlined
  // into the handles' deleter, which runs for every sync point.
  [[gnu::always_inline]] void Settle() {
    EndsProcessOnUnwind failureEndsTheProcess;
    // KELO_BENCH_WITHOUT_READINESS_CHECK drops the guarantee. Only
    // bench/CMakeLists.txt defines it, for a copy of the library that is
    // never installed, to measure what the check costs.
#if !defined(KELO_BENCH_WITHOUT_READINESS_CHECK)
    // Without a future, nobody ever had one to wait on (an entry never
    // inserted).
    const SharedFuture& future = Future();
    if (future.valid() && !HoldsValue(future)) ThePromise().set_value(VdrSyncCode::kTornDown);
#endif
    failureEndsTheProcess.done = true;
  }

  // Ends the cell, and counts it out with the control block's arena space.
  // Inlined into the control block's release, which runs for every sync
  // point.
  [[gnu::always_inline]] void EndCell() noexcept {
    // Holds the shared state, and with it the rest of the block, until the
    // count is down.
    const SharedFuture state = std::move(Future());
    Future().~SharedFuture();
    ThePromise().~Promise();
    Release();
  }  // `state` goes here: perhaps the state's last reference, and the block's.

  // The cell of a handle whose control block could not be made.
  [[gnu::cold, gnu::noinline]] void EndUnowned() noexcept {
    Settle();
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
  alignas(kArenaAlignment) unsigned char m_arena[kArenaBytes];
  alignas(Promise) unsigned char m_promise[sizeof(Promise)];
  alignas(SharedFuture) unsigned char m_future[sizeof(SharedFuture)];
  // The arena's bytes handed out, or all of them once the block is sealed.
  std::uint16_t m_used = 0;
  // The cell (with the control block's space, where that came from the
  // arena), and every other arena allocation not yet given back.
  std::uint8_t m_parts = 1;
  bool m_controlBlockInArena = false;
};

template <typename T, typename Use>
T* BlockAllocator<T, Use>::allocate(std::size_t n) {
#if defined(KELO_CELL_ARENA_PROBE)
  // Left in the object file for the configure step to read.
  static const char* volatile record = PartRecord<T, Use>::kText.chars;
  (void)record;
#endif
  return static_cast<T*>(block->Allocate<Use>(n * sizeof(T), alignof(T)));
}

template <typename T, typename Use>
void BlockAllocator<T, Use>::deallocate(T* pointer, std::size_t) noexcept {
  CellBlock::Deallocate<Use>(block, pointer, alignof(T));
}

}  // namespace

void MakePromiseCell(std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                     std::shared_future<VdrSyncCode>& future) {
  CellBlock::Make(handle, future, false);
}

void MakeEntryPromiseCell(std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                          std::shared_future<VdrSyncCode>& future) {
  CellBlock::Make(handle, future, true);
}

void HandOverFuture(const std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                    std::shared_future<VdrSyncCode>& future) noexcept {
  if (handle) CellBlock::Of(handle.get())->Future() = std::move(future);
}

void CopyFutureToCell(const std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                      const std::shared_future<VdrSyncCode>& future) noexcept {
  if (handle) CellBlock::Of(handle.get())->Future() = future;
}

}  // namespace internal
}  // namespace kelo
