// Allocations and bytes per live sync point, with no benchmark library, so
// that it builds with any toolchain and C++ runtime (bionic too):
//
//   kelo_bench_memory
//
// For the registry and its two peers (bench/PeerRegistry.h, the hand-written
// map, and bench/OutOfLinePeer.h), makes 10,000 open sync points on fresh ids
// and prints one JSON object: per point, the operator new calls made while
// they were made, and the bytes still live once they are, as the allocator
// gives them (malloc_usable_size, less what was given back meanwhile: a map's
// old bucket arrays), so that the bytes are what the points hold.
//
// Like the other benchmarks, it defines no-op versions of both sink calls.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "bench/RegistryCalls.h"
#include "platform/Utils/SyncManager.h"

extern "C" int __android_log_print(int, const char*, const char*, ...) { return 0; }
extern "C" int TAVU_AddData(const char*, const char*, ...) { return 0; }

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long long> g_allocations{0};
std::atomic<long long> g_liveBytes{0};

void* Allocate(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(pointer)),
                          std::memory_order_relaxed);
  }
  return pointer;
}

void Free(void* pointer) {
  if (pointer != nullptr && g_counting.load(std::memory_order_relaxed)) {
    g_liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)),
                          std::memory_order_relaxed);
  }
  std::free(pointer);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Free(pointer); }
void operator delete[](void* pointer) noexcept { Free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Free(pointer); }

namespace {

constexpr int kPoints = 10000;

// Prints `name`'s figures as one JSON member. The registries are never
// destroyed: the process ends without tearing them down.
template <typename Registry>
void Measure(const char* name, const char* separator) {
  auto* registry = new Registry;
  g_allocations = 0;
  g_liveBytes = 0;
  g_counting = true;
  for (int i = 0; i < kPoints; ++i) kelo_bench::Open(*registry, static_cast<std::uint64_t>(i));
  g_counting = false;
  std::printf("    \"%s\": {\"allocations\": %.3f, \"bytes\": %.1f}%s\n", name,
              static_cast<double>(g_allocations) / kPoints,
              static_cast<double>(g_liveBytes) / kPoints, separator);
}

}  // namespace

int main() {
  std::thread([] {}).join();
#if defined(_LIBCPP_VERSION) && defined(__BIONIC__)
  const char* runtime = "libc++ over bionic";
#elif defined(_LIBCPP_VERSION)
  const char* runtime = "libc++ over glibc";
#else
  const char* runtime = "libstdc++";
#endif
  std::printf("{\n  \"runtime\": \"%s\",\n  \"points\": %d,\n  \"subjects\": {\n", runtime,
              kPoints);
  Measure<kelo::SyncManager>("registry", ",");
  Measure<kelo_bench::PeerRegistry>("peer", ",");
  Measure<kelo_bench::OutOfLinePeer>("out_of_line_peer", "");
  std::printf("  }\n}\n");
  return 0;
}
