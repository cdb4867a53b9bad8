// What the registry does where a plain promise would break.
#include <gtest/gtest.h>

#include <memory>

#include "platform/Utils/SyncManager.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::Await;
using kelo_test::ExpectRegistryLog;
using kelo_test::IsReady;
using kelo_test::SinkCapture;

// A producer takes the promise and lets go without a value; the taken entry
// is torn down before or after that. Whichever goes last, the consumers wake
// with 2, and the teardown logs the "fetch true" line.
TEST(SyncManagerNoBrokenPromise, abandoned_taken_entry_releases_consumers_with_2) {
  struct Case {
    const char* name;
    bool producerFirst;  // the producer lets go before the teardown
    bool all;            // destoryAll rather than destoryNode
  };
  const Case cases[] = {
      {"producer lets go, then destoryNode", true, false},
      {"producer lets go, then destoryAll", true, true},
      {"destoryNode, then producer lets go", false, false},
      {"destoryAll, then producer lets go", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncManager registry;
    auto [taken, promise] = registry.getPromise(8);
    ASSERT_TRUE(taken);
    auto future = registry.getFuture(8).second;
    if (c.producerFirst) {
      promise.reset();
      EXPECT_FALSE(IsReady(future)) << "the registry still holds the promise";
    }
    SinkCapture capture;
    c.all ? registry.destoryAll() : registry.destoryNode(8);
    auto lines = capture.Stop();
    if (c.all) lines.erase(lines.begin(), lines.begin() + std::min<size_t>(2, lines.size()));
    ExpectRegistryLog(lines, {{"removeOneNode", "destory %llu sharedF fetch true",
                               "destory 8 sharedF fetch true"}});
    if (!c.producerFirst) {
      EXPECT_FALSE(IsReady(future)) << "the producer still holds the promise";
      promise.reset();  // the last handle, with no value set
    }
    EXPECT_EQ(Await(future, "id 8: 2 once the last handle went"), VdrSyncCode::kTornDown);
  }
}

TEST(SyncManagerNoBrokenPromise, destroying_the_registry_releases_consumers_with_2) {
  std::shared_future<VdrSyncCode> open, abandoned, held;
  SyncManager::PromiseHandle producer;
  SinkCapture capture;
  auto registry = std::make_unique<SyncManager>();
  open = registry->getFuture(1).second;
  registry->getPromise(2);
  abandoned = registry->getFuture(2).second;
  producer = registry->getPromise(3).second;
  held = registry->getFuture(3).second;
  EXPECT_FALSE(IsReady(open) || IsReady(abandoned));
  registry.reset();
  EXPECT_TRUE(capture.Stop().empty()) << "the destructor writes no line";
  EXPECT_EQ(Await(open, "id 1 (open): 2 from the destructor"), VdrSyncCode::kTornDown);
  EXPECT_EQ(Await(abandoned, "id 2 (abandoned): 2 from the destructor"), VdrSyncCode::kTornDown);
  EXPECT_FALSE(IsReady(held)) << "a producer still holds this promise";
  producer->set_value(VdrSyncCode::kOk);
  EXPECT_EQ(Await(held, "id 3: the producer's 0 after the registry ended"), VdrSyncCode::kOk);
}

// PromiseNode is exported with a public constructor, so a caller may make one
// of its own, outside any registry. Destroyed without a value while a copy
// of its future is held, it releases the copy with 2, as the registry's
// entries do; so does the last copy of its handle, where the caller kept one.
TEST(SyncManagerNoBrokenPromise, a_node_a_caller_made_destroyed_without_a_value_releases_with_2) {
  for (bool handleKept : {false, true}) {
    SCOPED_TRACE(handleKept ? "its handle kept past the node" : "the node alone");
    std::shared_future<VdrSyncCode> copy;
    SyncManager::PromiseHandle handle;
    {
      kelo::PromiseNode node;
      ASSERT_TRUE(node.sharedF.valid());
      EXPECT_FALSE(node.fetch);
      copy = node.sharedF;
      if (handleKept) handle = node.promise;
    }
    if (handleKept) {
      EXPECT_FALSE(IsReady(copy)) << "the caller still holds the promise";
      handle.reset();
    }
    EXPECT_EQ(Await(copy, "the copy of a caller's node's future"), VdrSyncCode::kTornDown);
  }
}

// The last handle and the last copy of the future going at the same moment
// on two threads: every consumer sees the value set, or 2. The block they
// share goes once; the sanitizer lanes check how (ThreadSanitizer over libc++,
// whose shared state and control block are two parts of the block; leaks and
// double frees under AddressSanitizer).
TEST(SyncManagerNoBrokenPromise, the_last_handle_and_the_last_future_going_at_once) {
  SyncManager registry;
  kelo_test::SinkCapture quiet;
  EXPECT_EQ(kelo_test::RaceTheLastHandleAndTheLastFuture(registry, 10000), 0);
}

}  // namespace
