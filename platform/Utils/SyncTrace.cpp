#include "platform/Utils/SyncTrace.h"

#if defined(KELO_TRACE_THROUGH_NDK)
#include <dlfcn.h>

#include <mutex>
#endif

namespace kelo {
namespace internal {
namespace trace {

#if defined(KELO_TRACE_THROUGH_NDK)
namespace {

// The NDK's calls, as libandroid.so has them: null where it has not (API 28
// has no async or counter call) or where it cannot be loaded (a vendor
// process). Written once, before g_ndkIsEnabled is published.
struct NdkCalls {
  void (*beginSection)(const char*) = nullptr;
  void (*endSection)() = nullptr;
  void (*beginAsyncSection)(const char*, std::int32_t) = nullptr;
  void (*endAsyncSection)(const char*, std::int32_t) = nullptr;
  void (*setCounter)(const char*, std::int64_t) = nullptr;
};

NdkCalls g_calls;

template <typename Call>
void Find(void* library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(dlsym(library, name));
}

}  // namespace

std::atomic<bool (*)()> g_ndkIsEnabled{nullptr};

void Setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never closed: the calls stay in use until the process ends.
    if (void* library = dlopen("libandroid.so", RTLD_NOW | RTLD_LOCAL)) {
      bool (*isEnabled)() = nullptr;
      Find(library, "ATrace_isEnabled", isEnabled);
      Find(library, "ATrace_beginSection", g_calls.beginSection);
      Find(library, "ATrace_endSection", g_calls.endSection);
      Find(library, "ATrace_beginAsyncSection", g_calls.beginAsyncSection);
      Find(library, "ATrace_endAsyncSection", g_calls.endAsyncSection);
      Find(library, "ATrace_setCounter", g_calls.setCounter);
      g_ndkIsEnabled.store(isEnabled, std::memory_order_release);
    }
  });
}

// A thread slice whose end could not be written would never end: both calls,
// or neither.
void BeginSlice(const char* name) {
  if (g_calls.beginSection != nullptr && g_calls.endSection != nullptr) g_calls.beginSection(name);
}
void EndSlice() {
  if (g_calls.beginSection != nullptr && g_calls.endSection != nullptr) g_calls.endSection();
}
void BeginAsync(const char* name, std::int32_t cookie) {
  if (g_calls.beginAsyncSection != nullptr && g_calls.endAsyncSection != nullptr) {
    g_calls.beginAsyncSection(name, cookie);
  }
}
void EndAsync(const char* name, std::int32_t cookie) {
  if (g_calls.beginAsyncSection != nullptr && g_calls.endAsyncSection != nullptr) {
    g_calls.endAsyncSection(name, cookie);
  }
}
void SetCounter(const char* name, std::int64_t value) {
  if (g_calls.setCounter != nullptr) g_calls.setCounter(name, value);
}

#else

void Setup() { atrace_setup(); }
void BeginSlice(const char* name) { atrace_begin_body(name); }
void EndSlice() { atrace_end_body(); }
void BeginAsync(const char* name, std::int32_t cookie) { atrace_async_begin_body(name, cookie); }
void EndAsync(const char* name, std::int32_t cookie) { atrace_async_end_body(name, cookie); }
void SetCounter(const char* name, std::int64_t value) { atrace_int64_body(name, value); }

#endif

}  // namespace trace
}  // namespace internal
}  // namespace kelo
