// What the registry does where a plain promise would break.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/Utils/SyncManager.h"
#include "tests/support/ChildProcess.h"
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

// A producer holds its handle, without a value, on a thread of its own while
// the entry is ended on another (destoryNode, or a caller's own registry
// destroyed), and lets go after that or at the same moment: the last handle
// is then the producer's, and its consumer wakes with 2 (the registry hands
// the entry's future to the promise before it lets go of its own handle).
TEST(SyncManagerNoBrokenPromise, a_producer_on_another_thread_lets_go_as_its_entry_ends) {
  enum class Teardown { kDestoryNode, kDestructor };
  struct Case {
    const char* name;
    Teardown teardown;
    bool atOnce;  // the producer lets go as the teardown runs, not after it
    int rounds;
  };
  for (const Case& c :
       {Case{"destoryNode, then the producer lets go", Teardown::kDestoryNode, false, 20},
        Case{"destoryNode as the producer lets go", Teardown::kDestoryNode, true, 500},
        Case{"the registry destroyed, then the producer lets go", Teardown::kDestructor, false, 20},
        Case{"the registry destroyed as the producer lets go", Teardown::kDestructor, true, 500}}) {
    SCOPED_TRACE(c.name);
    kelo_test::SinkCapture quiet;
    int wrong = 0;
    for (int round = 0; round < c.rounds; ++round) {
      auto registry = std::make_unique<SyncManager>();
      const auto consumer = registry->getFuture(7).second;
      SyncManager::PromiseHandle handle = registry->getPromise(7).second;
      std::promise<void> tornDown;
      std::atomic<bool> go{false};
      std::thread producer([&, held = std::move(handle)]() mutable {
        if (c.atOnce) {
          while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        } else {
          tornDown.get_future().wait();
        }
        held.reset();
      });
      go.store(true, std::memory_order_release);
      if (c.teardown == Teardown::kDestoryNode) {
        registry->destoryNode(7);
      } else {
        registry.reset();
      }
      tornDown.set_value();
      producer.join();
      if (Await(consumer, "id 7: 2 from the producer's last handle") != VdrSyncCode::kTornDown)
        ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The same after the exit release: the process's registry lets go of the
// taken entry's handle at exit while the producer holds its own on another
// thread, which lets go once the release has run.
int g_exitResultFd = -1;
SyncManager::SharedFuture* g_exitConsumer = nullptr;
std::promise<void>* g_letGo = nullptr;
std::thread* g_exitProducer = nullptr;

void LetTheProducerGoAfterTheRelease() {
  const bool readyBefore = IsReady(*g_exitConsumer);
  g_letGo->set_value();
  g_exitProducer->join();
  const VdrSyncCode got = Await(*g_exitConsumer, "the exit's consumer");
  const std::string text = "ready before=" + std::to_string(readyBefore) +
                           " consumer got=" + std::to_string(static_cast<int>(got));
  if (write(g_exitResultFd, text.data(), text.size()) < 0) std::abort();
}

TEST(SyncManagerNoBrokenPromise, a_producer_on_another_thread_lets_go_after_the_exit_release) {
  const kelo_test::ChildResult result = kelo_test::RunInChild([](int fd) {
    g_exitResultFd = fd;
    // Registered before the registry is built, so run after its release.
    std::atexit(LetTheProducerGoAfterTheRelease);
    SyncManager& registry = SyncManager::getInstance();
    g_exitConsumer = new SyncManager::SharedFuture(registry.getFuture(6).second);
    g_letGo = new std::promise<void>;
    g_exitProducer = new std::thread(
        [held = registry.getPromise(6).second, letGo = g_letGo->get_future()]() mutable {
          letGo.wait();
          held.reset();
        });
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << kelo_test::Describe(result);
  EXPECT_EQ(result.output, "ready before=0 consumer got=2") << kelo_test::Describe(result);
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
