// Teardown observed from inside the sinks and the allocator. This executable
// defines both sink calls itself (libkelo.so resolves its imports to them) and
// replaces the global operator new and delete to count live bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "tests/support/TestSupport.h"

namespace {

// Live bytes allocated through operator new. Each block carries its size in a
// header, so that the count holds whichever delete form the library calls.
std::atomic<long long> g_liveBytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &size, sizeof size);
  g_liveBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  return block + kHeader;
}

void Free(void* pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  g_liveBytes.fetch_sub(static_cast<long long>(size), std::memory_order_relaxed);
  std::free(block);
}

// What each sink call saw: its text, and whether the watched futures were
// ready at that moment.
struct SinkCall {
  bool android;
  std::string text;
  std::map<std::uint64_t, bool> ready;  // id -> ready when the call was made
};

std::mutex g_probeMutex;
std::map<std::uint64_t, kelo::SyncManager::SharedFuture> g_watched;  // guarded by g_probeMutex
std::vector<SinkCall> g_calls;                                       // guarded by g_probeMutex

// Records only while a test watches futures.
void Record(bool android, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> lock(g_probeMutex);
  if (g_watched.empty()) return;
  SinkCall call{android, text, {}};
  for (const auto& [id, future] : g_watched) call.ready[id] = kelo_test::IsReady(future);
  g_calls.push_back(std::move(call));
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Free(pointer); }
void operator delete[](void* pointer) noexcept { Free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Free(pointer); }

extern "C" int __android_log_print(int, const char*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Record(true, format, args);
  va_end(args);
  return 1;
}

extern "C" int TAVU_AddData(const char*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Record(false, format, args);
  va_end(args);
  return 0;
}

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;

// A woken consumer may log at once; the registry's line for its sync point
// must already be out by then. Each open entry's "fetch false" line must reach
// both sinks while its future is not ready, and the future must be ready (with
// 2) once the teardown returns.
TEST(SyncManagerTeardownOrder, fetch_false_line_reaches_both_sinks_before_waiters_wake) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "destoryAll" : "destoryNode");
    SyncManager registry;
    const std::uint64_t ids[] = {7, 42, 1000};
    // The sinks take g_probeMutex under the registry lock: never call the
    // registry with it held.
    std::map<std::uint64_t, SyncManager::SharedFuture> futures;
    for (std::uint64_t id : ids) futures[id] = registry.getFuture(id).second;
    {
      std::lock_guard<std::mutex> lock(g_probeMutex);
      g_calls.clear();
      g_watched = futures;
    }
    if (all) {
      registry.destoryAll();
    } else {
      for (std::uint64_t id : ids) registry.destoryNode(id);
    }

    std::lock_guard<std::mutex> lock(g_probeMutex);
    std::map<std::uint64_t, int> callsSeen;
    for (const SinkCall& call : g_calls) {
      for (std::uint64_t id : ids) {
        if (call.text.find("destory " + std::to_string(id) + " sharedF fetch false") ==
            std::string::npos) {
          continue;
        }
        ++callsSeen[id];
        EXPECT_FALSE(call.ready.at(id)) << (call.android ? "Android" : "diagnostics")
                                        << " line came after the wake-up: " << call.text;
      }
    }
    for (std::uint64_t id : ids) {
      EXPECT_EQ(callsSeen[id], 2) << "id " << id << ": one line on each sink";
      ASSERT_TRUE(kelo_test::IsReady(g_watched[id])) << "id " << id;
      EXPECT_EQ(g_watched[id].get(), VdrSyncCode::kTornDown);
    }
    g_watched.clear();
    g_calls.clear();
    g_calls.shrink_to_fit();
  }
}

// destoryAll leaves a map that owns no bucket storage: every byte the filled
// registry held is given back, whether its entries end in destoryAll itself or
// were ended one by one before (which keeps the buckets until then).
TEST(SyncManagerTeardownMemory, destory_all_gives_back_every_byte_of_a_large_registry) {
  constexpr std::uint64_t kEntries = 100000;
  for (bool endedOneByOne : {false, true}) {
    SCOPED_TRACE(endedOneByOne ? "entries ended by destoryNode first"
                               : "entries ended by destoryAll");
    SyncManager registry;
    const long long before = g_liveBytes.load();
    for (std::uint64_t id = 0; id < kEntries; ++id) {
      if (id % 2 == 0) {
        registry.getFuture(id);
      } else {
        registry.getPromise(id);  // taken, and let go at once
      }
    }
    const long long filled = g_liveBytes.load() - before;
    if (endedOneByOne) {
      for (std::uint64_t id = 0; id < kEntries; ++id) registry.destoryNode(id);
      EXPECT_GT(g_liveBytes.load() - before, static_cast<long long>(kEntries * sizeof(void*)) / 2)
          << "an emptied map still holds its buckets";
    }
    registry.destoryAll();
    EXPECT_EQ(g_liveBytes.load() - before, 0)
        << "bytes still held after destoryAll, of " << filled << " the filled registry held";
  }
}

// The last handle and the last future of a sync point going at the same
// moment, on two threads: the block that holds them is given back exactly
// once, whichever goes first (none kept: no bytes left; not twice:
// AddressSanitizer reports it).
TEST(SyncManagerTeardownMemory, the_last_handle_and_the_last_future_going_at_once_free_once) {
  SyncManager registry;
  const long long before = g_liveBytes.load();
  EXPECT_EQ(kelo_test::RaceTheLastHandleAndTheLastFuture(registry, 20000), 0);
  registry.destoryAll();  // and the map's buckets
  EXPECT_EQ(g_liveBytes.load() - before, 0) << "bytes kept by blocks never given back";
}

// A weak_ptr to a handle keeps the handles' control block past the last
// handle. The promise is settled as the last handle goes all the same, and
// the sync point's bytes come back once the weak_ptr goes too.
TEST(SyncManagerTeardownMemory, a_weak_ptr_past_the_last_handle_delays_only_the_bytes) {
  SyncManager registry;
  registry.getFuture(1);
  registry.destoryNode(1);  // the buckets, made before counting
  const long long before = g_liveBytes.load();
  std::weak_ptr<std::promise<VdrSyncCode>> watcher;
  SyncManager::SharedFuture future = registry.getFuture(2).second;
  {
    auto [taken, handle] = registry.getPromise(2);
    ASSERT_TRUE(taken);
    watcher = handle;
    registry.destoryNode(2);
  }  // the last handle, without a value
  EXPECT_TRUE(watcher.expired());
  ASSERT_TRUE(kelo_test::IsReady(future)) << "settled as the last handle went";
  EXPECT_EQ(future.get(), VdrSyncCode::kTornDown);
  future = {};
  watcher.reset();
  EXPECT_EQ(g_liveBytes.load() - before, 0) << "bytes kept after the weak_ptr went";
}

}  // namespace
