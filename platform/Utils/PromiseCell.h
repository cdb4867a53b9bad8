// MakePromiseCell: a promise of a VdrSyncCode that is never broken, in one
// allocation. Private to the library; what callers see of it is stated in
// include/platform/Utils/SyncManager.h (no promise handed out is ever broken).
//
//   std::shared_ptr<std::promise<VdrSyncCode>> handle;
//   std::shared_future<VdrSyncCode> future;
//   MakePromiseCell(handle, future);
//
// makes a new promise, a handle to it and its shared future. When the last
// copy of the handle goes and the promise holds no value, the promise is
// first set to kTornDown, so that every copy of the future wakes with 2
// instead of seeing a broken promise (an exception, or an abort where the C++
// runtime has no exceptions). The handle's copies may be released on any
// thread, under any lock or none; the one that releases the last looks at the
// promise and sets it there (with libc++, under the promise's own state lock;
// libstdc++ looks through an atomic).
//
// One block holds the promise, the handles' control block and the promise's
// shared state, as far as the C++ runtime's sizes (measured by the configure
// step, cmake/CellArenaProbe.cmake) fit in it; whatever does not
// fit comes from operator new. The block goes when the last of them goes: the
// shared state can outlive the promise while consumers keep futures, and the
// last handle and the last future may go at the same moment on two threads.
//
// Errors: making one can fail to allocate (std::bad_alloc from operator new),
// with nothing made and nothing kept. Setting kTornDown as the last handle
// goes cannot report anything to anyone: should the promise's state lock fail
// there (see "A lock that fails" in SyncManager.h), the process ends
// (std::terminate), with or without C++ exceptions; only libc++ has that lock.
#ifndef KELO_PLATFORM_UTILS_PROMISECELL_H_
#define KELO_PLATFORM_UTILS_PROMISECELL_H_

#include <chrono>
#include <future>
#include <memory>

#include "platform/Utils/SyncManager.h"

namespace kelo {
namespace internal {

// Whether `future` holds a value (or an exception), without waiting. With
// libc++ it takes the promise's state lock; libstdc++ reads an atomic.
inline bool HoldsValue(const std::shared_future<VdrSyncCode>& future) {
#if defined(_LIBCPP_VERSION)
  // libc++'s wait_for reads the clock to make a deadline; a deadline already
  // past reads it only when no value is there.
  return future.wait_until(std::chrono::steady_clock::time_point::min()) ==
         std::future_status::ready;
#else
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
#endif
}

void MakePromiseCell(std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                     std::shared_future<VdrSyncCode>& future);

// The same for a registry entry, whose cell keeps no copy of the future of
// its own: the entry hands its `future` over with HandOverFuture just before
// it lets go of `handle`, and its handle keeps the last one from going before
// that. An entry that is destroyed without handing it over (one never
// inserted) must have given its future to nobody.
void MakeEntryPromiseCell(std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                          std::shared_future<VdrSyncCode>& future);

// Moves an entry's `future` into the cell of the promise `handle` holds
// (nothing if `handle` is empty). No reference count changes; allocates and
// frees nothing.
void HandOverFuture(const std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                    std::shared_future<VdrSyncCode>& future) noexcept;

// The same, copying it (at exit, where the entry keeps its future for late
// consumers). Allocates and frees nothing.
void CopyFutureToCell(const std::shared_ptr<std::promise<VdrSyncCode>>& handle,
                      const std::shared_future<VdrSyncCode>& future) noexcept;

}  // namespace internal
}  // namespace kelo

#endif  // KELO_PLATFORM_UTILS_PROMISECELL_H_
