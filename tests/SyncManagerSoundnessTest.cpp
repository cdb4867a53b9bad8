// What the registry does where a plain promise would break.
#include <gtest/gtest.h>

#include <memory>

#include "platform/Utils/SyncManager.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::ExpectRegistryLog;
using kelo_test::IsReady;
using kelo_test::SinkCapture;

TEST(SyncManagerNoBrokenPromise, producer_letting_go_after_teardown_releases_consumers_with_2) {
  SyncManager registry;
  auto [taken, promise] = registry.getPromise(8);
  ASSERT_TRUE(taken);
  auto future = registry.getFuture(8).second;
  {
    SinkCapture quiet;
    registry.destoryNode(8);
  }
  EXPECT_FALSE(IsReady(future));
  promise.reset();  // the last handle, with no value set
  ASSERT_TRUE(IsReady(future));
  EXPECT_EQ(future.get(), VdrSyncCode::kTornDown);
}

TEST(SyncManagerNoBrokenPromise, erasing_an_abandoned_taken_entry_releases_consumers_with_2) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "destoryAll" : "destoryNode");
    SyncManager registry;
    registry.getPromise(8);  // taken and let go at once
    auto future = registry.getFuture(8).second;
    EXPECT_FALSE(IsReady(future)) << "the registry still holds the promise";
    SinkCapture capture;
    all ? registry.destoryAll() : registry.destoryNode(8);
    auto lines = capture.Stop();
    if (all) lines.erase(lines.begin(), lines.begin() + 2);  // the debugshow line
    ExpectRegistryLog(lines, {{"removeOneNode", "destory %llu sharedF fetch true",
                               "destory 8 sharedF fetch true"}});
    ASSERT_TRUE(IsReady(future));
    EXPECT_EQ(future.get(), VdrSyncCode::kTornDown);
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
  EXPECT_EQ(open.get(), VdrSyncCode::kTornDown);
  EXPECT_EQ(abandoned.get(), VdrSyncCode::kTornDown);
  EXPECT_FALSE(IsReady(held)) << "a producer still holds this promise";
  producer->set_value(VdrSyncCode::kOk);
  EXPECT_EQ(held.get(), VdrSyncCode::kOk);
}

}  // namespace
