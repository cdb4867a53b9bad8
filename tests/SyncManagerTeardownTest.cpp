// Teardown as consumers, producers and both log sinks see it, and the dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "tests/support/SinkCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Waiters.h"

namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;
using kelo_test::Await;
using kelo_test::ExpectRegistryLog;
using kelo_test::IsReady;
using kelo_test::SinkCapture;
using kelo_test::StaysUnready;
using kelo_test::Waiters;

// As a signed number this id would print as -1, so it also checks that ids are logged and dumped
// unsigned.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kFetchFalse = "destory %llu sharedF fetch false";
constexpr const char* kFetchTrue = "destory %llu sharedF fetch true";

// Nothing calls getPromise here, so the entry stays open and the registry itself has to supply the
// 2 that all four waiters read.
TEST(SyncManagerTeardown, open_entry_wakes_every_waiter_with_2) {
  SyncManager registry;
  Waiters waiters(registry, 42, 4);
  SinkCapture capture;
  registry.destoryNode(42);
  const auto lines = capture.Stop();
  EXPECT_EQ(waiters.Join(), std::vector<int>(4, 2));
  ExpectRegistryLog(lines, {{"removeOneNode", kFetchFalse, "destory 42 sharedF fetch false"}});
  EXPECT_EQ(registry.dump(), "empty");
}

TEST(SyncManagerTeardown, taken_entry_is_left_to_its_producer) {
  SyncManager registry;
  auto [taken, promise] = registry.getPromise(42);
  ASSERT_TRUE(taken);
  // The future has to be fetched before the teardown: getFuture on an absent id makes a new entry,
  // whose future this producer's promise would never complete.
  auto future = registry.getFuture(42).second;
  Waiters waiters(registry, 42, 2);

  SinkCapture capture;
  registry.destoryNode(42);
  const auto lines = capture.Stop();
  ExpectRegistryLog(lines, {{"removeOneNode", kFetchTrue, "destory 42 sharedF fetch true"}});
  EXPECT_EQ(registry.dump(), "empty");

  EXPECT_TRUE(StaysUnready(future)) << "the registry must not set a taken promise";
  // 9 differs from the 2 that a teardown delivers, so reading it proves that the value came from
  // the producer.
  promise->set_value(static_cast<VdrSyncCode>(9));
  EXPECT_EQ(waiters.Join(), std::vector<int>(2, 9));
  EXPECT_EQ(Await(future, "id 42: the producer's 9 after teardown"), static_cast<VdrSyncCode>(9));
}

TEST(SyncManagerTeardown, absent_id_logs_fetch_false_and_leaves_no_entry) {
  SyncManager registry;
  // Id 1 is a bystander: the final dump shows that tearing down absent ids neither adds entries
  // for them nor disturbs this one.
  registry.getFuture(1);
  SinkCapture capture;
  registry.destoryNode(kMaxId);
  registry.destoryNode(0);
  const auto lines = capture.Stop();
  ExpectRegistryLog(
      lines, {{"removeOneNode", kFetchFalse, "destory 18446744073709551615 sharedF fetch false"},
              {"removeOneNode", kFetchFalse, "destory 0 sharedF fetch false"}});
  EXPECT_EQ(registry.dump(), "size:1,content:(1 0)");
}

TEST(SyncManagerTeardown, destory_all_on_empty_registry_writes_nothing) {
  SyncManager registry;
  // Adding and removing an entry first covers a registry that was emptied, not just one that was
  // never used. The inner capture takes that removal's lines, so the later one starts with none.
  registry.getFuture(1);
  {
    SinkCapture quiet;
    registry.destoryNode(1);
  }
  SinkCapture capture;
  registry.destoryAll();
  registry.destoryAll();
  EXPECT_TRUE(capture.Stop().empty());
  EXPECT_EQ(registry.dump(), "empty");
}

TEST(SyncManagerTeardown, destory_all_dumps_then_ends_every_entry_in_dump_order) {
  SyncManager registry;
  const std::uint64_t open[] = {0, 17, 123456789};
  const std::uint64_t taken[] = {kMaxId, 5};
  std::vector<std::shared_future<VdrSyncCode>> openFutures, takenFutures;
  std::vector<SyncManager::PromiseHandle> promises;
  for (auto id : open) openFutures.push_back(registry.getFuture(id).second);
  for (auto id : taken) {
    promises.push_back(registry.getPromise(id).second);
    takenFutures.push_back(registry.getFuture(id).second);
  }
  // These waiters share the open entry for 17 and add no entry of their own, so the registry still
  // holds five.
  Waiters waiters(registry, 17, 3);
  // The dump is read after the last insertion, because the expected order of the teardown lines is
  // built from it.
  const std::string before = registry.dump();

  SinkCapture capture;
  registry.destoryAll();
  const auto lines = capture.Stop();

  // The per-entry lines follow the dump's own order.
  std::vector<kelo_test::ExpectedRecord> expected = {
      {"destoryAll", "debugshow:%s", "debugshow:" + before}};
  // Group 1 is the id and group 2 the fetch flag: "(17 0)" becomes "destory 17 sharedF fetch
  // false", and "(5 1)" becomes "destory 5 sharedF fetch true".
  const std::regex group(R"(\((\d+) ([01])\))");
  for (std::sregex_iterator it(before.begin(), before.end(), group), end; it != end; ++it) {
    const bool fetch = (*it)[2] == "1";
    expected.push_back(
        {"removeOneNode", fetch ? kFetchTrue : kFetchFalse,
         "destory " + (*it)[1].str() + " sharedF fetch " + (fetch ? "true" : "false")});
  }
  // One dump record plus five entries. Without this check, a pattern that matched too few groups
  // would shorten the expected list unnoticed.
  ASSERT_EQ(expected.size(), 1u + 5u) << before;
  ExpectRegistryLog(lines, expected);

  EXPECT_EQ(registry.dump(), "empty");
  EXPECT_EQ(waiters.Join(), std::vector<int>(3, 2));
  for (auto& future : openFutures) {
    EXPECT_EQ(Await(future, "an open entry: 2 from destoryAll"), VdrSyncCode::kTornDown);
  }
  // The handles in promises are still alive and hold no value, so these futures can be neither
  // completed nor released yet.
  for (auto& future : takenFutures) EXPECT_FALSE(IsReady(future));
  promises[0]->set_value(VdrSyncCode::kOk);
  EXPECT_EQ(Await(takenFutures[0], "the largest id: its producer's 0 after destoryAll"),
            VdrSyncCode::kOk);
}

// destoryAll asks show() for the dump once for each sink, through the
// virtual table, and hands each sink its own text: the Android log the first,
// the diagnostics sink the second. An empty registry asks for none.
class NumberedDumps : public SyncManager {
 public:
  // Numbering each result makes the calls distinguishable: one text reused for both sinks would
  // show up as "dump 1" twice.
  std::string show() override { return "dump " + std::to_string(++calls); }
  int calls = 0;
};

TEST(SyncManagerTeardown, destory_all_asks_show_once_for_each_sink) {
  NumberedDumps registry;
  registry.destoryAll();
  EXPECT_EQ(registry.calls, 0);
  registry.getFuture(1);
  SinkCapture capture;
  registry.destoryAll();
  const std::vector<kelo_test::SinkLine> lines = capture.Stop();
  EXPECT_EQ(registry.calls, 2);
  std::vector<std::string> dumps;
  // The per-entry lines lack this marker and are skipped. Cutting at the marker also drops
  // whatever the sink put before the message.
  for (const auto& line : lines) {
    const auto at = line.message.find("debugshow:");
    if (at != std::string::npos) dumps.push_back(line.message.substr(at));
  }
  EXPECT_EQ(dumps, (std::vector<std::string>{"debugshow:dump 1", "debugshow:dump 2"}));
}

TEST(SyncManagerDump, texts) {
  SyncManager registry;
  EXPECT_EQ(registry.dump(), "empty");

  registry.getFuture(0);
  EXPECT_EQ(registry.dump(), "size:1,content:(0 0)");
  // Taking the promise of an existing id flips the flag from 0 to 1 in the same entry, so the size
  // stays 1. The returned handle is dropped at once, yet the entry remains taken.
  registry.getPromise(0);
  EXPECT_EQ(registry.dump(), "size:1,content:(0 1)");

  {
    SinkCapture quiet;
    registry.destoryNode(0);
  }
  EXPECT_EQ(registry.dump(), "empty") << "emptied by destoryNode";

  registry.getPromise(kMaxId);
  EXPECT_EQ(registry.dump(), "size:1,content:(18446744073709551615 1)");

  // Forty new ids join the largest one, which gives the 41 expected below. The check matches a
  // pattern instead of a fixed text, so it doesn't depend on the order of the entries.
  for (std::uint64_t id = 1; id <= 40; ++id) registry.getFuture(id);
  const std::string text = registry.dump();
  // Group 2 spans the whole run of entries, while the repeated group inside it keeps only the last
  // one. That is why the entries are counted by their opening brackets.
  const std::regex whole(R"(^size:(\d+),content:((\(\d+ [01]\))+)$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, whole)) << text;
  EXPECT_EQ(match[1], "41");
  const std::string groups = match[2];
  EXPECT_EQ(std::count(groups.begin(), groups.end(), '('), 41);
}

// The "debugshow" line of a large registry is far longer than a few KiB. The
// diagnostics sink gets it whole; the Android log as liblog's own limit
// allows: __android_log_print formats into a buffer of 1024 bytes
// (LOG_BUF_SIZE), so the message is cut after 1023 characters.
TEST(SyncManagerTeardown, a_long_debugshow_line_reaches_the_diagnostics_sink_whole) {
  constexpr size_t kAndroidLogBuffer = 1024;
  SyncManager registry;
  // The multiplier makes every id at least seven digits long. An entry such as "(1000003 0)" takes
  // 11 characters, so 3000 of them exceed 33000, above the 30000 required below.
  for (std::uint64_t id = 1; id <= 3000; ++id) registry.getFuture(id * 1000003);
  const std::string line = "debugshow:" + registry.dump();
  ASSERT_GT(line.size(), 30000u);

  SinkCapture capture;
  registry.destoryAll();
  const auto lines = capture.Stop();
  // Each record appears once on each sink: two lines for the dump and two for each of the 3000
  // entries, 6002 in all.
  ASSERT_EQ(lines.size(), 2u + 2u * 3000u);
  ASSERT_EQ(lines[1].sink, kelo_test::SinkLine::Sink::kDiagnostics);
  const std::string& diagnostics = lines[1].message;
  // The first double space ends the sink's own prefix, and everything after it must equal the full
  // line.
  EXPECT_EQ(diagnostics.substr(diagnostics.find("  ") + 2), line);

  ASSERT_EQ(lines[0].sink, kelo_test::SinkLine::Sink::kAndroid);
  const std::string& android = lines[0].message;
  // The prefix counts towards the limit too. With a prefix of h characters, only the first 1023 -
  // h characters of the line survive.
  const std::string head = android.substr(0, android.find("  ") + 2);
  EXPECT_EQ(android, (head + line).substr(0, kAndroidLogBuffer - 1));
}

}  // namespace
