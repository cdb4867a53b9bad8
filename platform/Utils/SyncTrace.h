// The process registry's sync points, and the agency's creation, in the
// system trace. Private to the library; the events, their names and what a
// viewer shows of them are described in docs/tracing.md.
//
// Every event is checked for first with On(): while nobody records the camera
// category, an event costs that check alone, a relaxed load and a branch (a
// call into libandroid with the NDK). Names are formatted into buffers on the
// caller's stack: tracing allocates nothing, so the exit release may trace.
// A write that fails, or tracing calls the process lacks, change nothing of
// what the caller does.
//
// Backends: libcutils' atrace calls (platform/interfaces/Atrace.h), in a
// platform tree and on a Linux host, where a stand-in writes them to the
// kernel's trace marker; with the NDK (KELO_TRACE_THROUGH_NDK), the NDK's
// ATrace_* calls, looked up in libandroid.so at run time, since the async and
// counter calls exist from API 29 and a vendor process cannot load libandroid
// at all: what is missing is not traced.
#ifndef KELO_PLATFORM_UTILS_SYNCTRACE_H_
#define KELO_PLATFORM_UTILS_SYNCTRACE_H_

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/interfaces/Atrace.h"

namespace kelo {
namespace internal {
namespace trace {

// Makes the trace calls ready: reads what is being recorded (atrace), or
// looks the calls up (NDK). Called as each singleton is built, before its
// first event; safe to call again and from any thread.
void Setup();

#if defined(KELO_BENCH_WITHOUT_TRACING)
// Only bench/CMakeLists.txt defines it, for a copy of the library that is
// never installed, to measure what the checks cost while tracing is off.
inline bool On() { return false; }
#elif defined(KELO_TRACE_THROUGH_NDK)
// libandroid's ATrace_isEnabled, once Setup has found it (published last,
// after the other calls: an acquire load orders their reads after it); null
// before, and where libandroid cannot be loaded.
extern std::atomic<bool (*)()> g_ndkIsEnabled __attribute__((visibility("hidden")));
inline bool On() {
  bool (*const isEnabled)() = g_ndkIsEnabled.load(std::memory_order_acquire);
  return isEnabled != nullptr && isEnabled();
}
#else
inline bool On() {
  return (__atomic_load_n(&atrace_enabled_tags, __ATOMIC_RELAXED) & KELO_ATRACE_TAG_CAMERA) != 0;
}
#endif

// Each writes one event; the caller has checked On().
void BeginSlice(const char* name);
void EndSlice();
void BeginAsync(const char* name, std::int32_t cookie);
void EndAsync(const char* name, std::int32_t cookie);
void SetCounter(const char* name, std::int64_t value);

// A thread slice, begun where `traced` and ended on every path out of its
// scope, a failure's too, so that none is left without its end.
class Slice {
 public:
  Slice(bool traced, const char* name) : m_traced(traced) {
    if (m_traced) BeginSlice(name);
  }
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;
  ~Slice() {
    if (m_traced) EndSlice();
  }

 private:
  const bool m_traced;
};

// "SyncPoint <id>", or "SyncPoint <id> taken", on the caller's stack.
class SyncPointName {
 public:
  explicit SyncPointName(std::uint64_t id, bool taken = false) {
    char* out = m_text;
    std::memcpy(out, kPrefix, sizeof kPrefix - 1);
    out += sizeof kPrefix - 1;
    out = std::to_chars(out, out + 20, id).ptr;
    if (taken) {
      std::memcpy(out, kTaken, sizeof kTaken - 1);
      out += sizeof kTaken - 1;
    }
    *out = '\0';
  }
  const char* c_str() const { return m_text; }

 private:
  static constexpr char kPrefix[] = "SyncPoint ";
  static constexpr char kTaken[] = " taken";
  char m_text[sizeof kPrefix - 1 + 20 + sizeof kTaken] = {};
};

// A sync point's slice is told apart by its name, which holds the whole id;
// the cookie, which has 32 bits, is the id's low half.
inline std::int32_t Cookie(std::uint64_t id) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(id));
}

constexpr const char* kLiveCounter = "SyncPoints";
constexpr const char* kDestroyAllSlice = "destoryAll";
constexpr const char* kCreateAgencySlice = "CreateEventAgency";

}  // namespace trace
}  // namespace internal
}  // namespace kelo

#endif  // KELO_PLATFORM_UTILS_SYNCTRACE_H_
