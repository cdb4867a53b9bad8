// The agency holder against a fake event service. The fake is this
// executable's own definition of Orv::EventInterface::CreateEventAgency,
// which the dynamic linker resolves for libkelo.so ahead of the host
// stand-in, as a platform library would be in a real process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/interfaces/EventInterface.h"
#include "platform/monitor/DfxMonitorAgency.h"
#include "tests/support/ChildProcess.h"

namespace Orv {

class EventAgency {
 public:
  explicit EventAgency(int serial) : serial(serial) {}
  ~EventAgency();
  const int serial;
};

}  // namespace Orv

namespace {

struct FakeService {
  std::mutex mutex;
  std::vector<std::string> names;  // guarded by mutex
  std::deque<bool> answers;        // guarded by mutex; true: create, false: empty
  std::chrono::milliseconds delay{0};
  std::atomic<int> inCall{0};
  std::atomic<int> maxInCall{0};

  void Reset(std::deque<bool> script, std::chrono::milliseconds slowness) {
    std::lock_guard<std::mutex> lock(mutex);
    names.clear();
    answers = std::move(script);
    delay = slowness;
    maxInCall = 0;
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return names.size();
  }
};

// Never destroyed: a caller may still be inside the service while the
// process exits.
FakeService& g_service = *new FakeService;
std::atomic<int> g_nextSerial{1};

// Where a child process reports the end of its agencies (-1: nowhere).
int g_endReportFd = -1;
// How often the service had been asked while the child still held its agency.
size_t g_callsWhileHolding = 0;

}  // namespace

Orv::EventAgency::~EventAgency() {
  if (g_endReportFd < 0) return;
  // What a caller gets once the holder has let its agency go.
  const bool empty = kelo::DfxMonitorAgency::GetInstance().GetEventAgency() == nullptr;
  const std::string report = "agency " + std::to_string(serial) + " ended; then " +
                             (empty ? "an empty handle" : "an agency") + "; service calls " +
                             (g_service.Calls() == g_callsWhileHolding ? "unchanged" : "made");
  if (write(g_endReportFd, report.data(), report.size()) < 0) std::abort();
}

std::shared_ptr<Orv::EventAgency> Orv::EventInterface::CreateEventAgency(std::string name) {
  const int inCall = ++g_service.inCall;
  for (int seen = g_service.maxInCall; inCall > seen;) {
    if (g_service.maxInCall.compare_exchange_weak(seen, inCall)) break;
  }
  bool create = true;
  {
    std::lock_guard<std::mutex> lock(g_service.mutex);
    g_service.names.push_back(std::move(name));
    if (!g_service.answers.empty()) {
      create = g_service.answers.front();
      g_service.answers.pop_front();
    }
  }
  std::this_thread::sleep_for(g_service.delay);
  --g_service.inCall;
  return create ? std::make_shared<Orv::EventAgency>(g_nextSerial++) : nullptr;
}

namespace {

using kelo::DfxMonitorAgency;

TEST(DfxMonitorAgency, empty_answer_is_retried_then_the_agency_is_kept) {
  g_service.Reset({false, true}, std::chrono::milliseconds(0));
  DfxMonitorAgency holder;

  EXPECT_EQ(holder.GetEventAgency(), nullptr);
  const auto agency = holder.GetEventAgency();
  ASSERT_NE(agency, nullptr);
  EXPECT_EQ(holder.GetEventAgency(), agency);
  EXPECT_EQ(holder.GetEventAgency(), agency);

  std::lock_guard<std::mutex> lock(g_service.mutex);
  EXPECT_EQ(g_service.names, (std::vector<std::string>{"DfxMonitorAgency", "DfxMonitorAgency"}));
}

TEST(DfxMonitorAgency, concurrent_first_use_against_a_slow_service_creates_one_agency) {
  g_service.Reset({}, std::chrono::milliseconds(100));
  DfxMonitorAgency holder;
  constexpr int kThreads = 12;
  std::vector<std::shared_ptr<Orv::EventAgency>> results(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      results[i] = holder.GetEventAgency();
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(g_service.Calls(), 1u);
  EXPECT_EQ(g_service.maxInCall, 1);
  ASSERT_NE(results[0], nullptr);
  for (const auto& result : results) EXPECT_EQ(result, results[0]);
}

TEST(DfxMonitorAgency, releasing_every_copy_keeps_the_agency_alive) {
  g_service.Reset({}, std::chrono::milliseconds(0));
  DfxMonitorAgency holder;
  std::weak_ptr<Orv::EventAgency> watch;
  int serial = 0;
  {
    auto first = holder.GetEventAgency();
    auto second = holder.GetEventAgency();
    ASSERT_NE(first, nullptr);
    watch = first;
    serial = first->serial;
  }
  EXPECT_FALSE(watch.expired()) << "the holder keeps its own reference";
  EXPECT_EQ(holder.GetEventAgency()->serial, serial);
  EXPECT_EQ(g_service.Calls(), 1u);
}

// Every caller that reaches the holder through GetInstance() shares one
// agency, which the service created once.
TEST(DfxMonitorAgency, every_caller_of_the_singleton_shares_one_agency) {
  g_service.Reset({}, std::chrono::milliseconds(0));
  const auto agency = DfxMonitorAgency::GetInstance().GetEventAgency();
  ASSERT_NE(agency, nullptr);
  std::shared_ptr<Orv::EventAgency> fromAnotherThread;
  std::thread([&] { fromAnotherThread = DfxMonitorAgency::GetInstance().GetEventAgency(); }).join();
  EXPECT_EQ(fromAnotherThread, agency);
  EXPECT_EQ(g_service.Calls(), 1u);
}

// At process exit the holder lets go of its agency, which then ends (nobody
// else holds it), and a call after that gets an empty handle without asking
// the service again.
TEST(DfxMonitorAgency, the_holder_lets_go_of_its_agency_at_exit) {
  const kelo_test::ChildResult result = kelo_test::RunInChild([](int fd) {
    g_service.Reset({}, std::chrono::milliseconds(0));
    const int serial = DfxMonitorAgency::GetInstance().GetEventAgency()->serial;
    g_callsWhileHolding = g_service.Calls();
    g_endReportFd = fd;
    const std::string report = "holding " + std::to_string(serial) + "; ";
    if (write(fd, report.data(), report.size()) < 0) std::abort();
  });
  EXPECT_TRUE(result.exited && result.exitCode == 0) << kelo_test::Describe(result);
  const std::string serial = result.output.substr(8, result.output.find(';') - 8);
  EXPECT_EQ(result.output, "holding " + serial + "; agency " + serial +
                               " ended; then an empty handle; service calls unchanged")
      << kelo_test::Describe(result);
}

// The holder's exit release waits at most its bound for the agency lock. A
// caller inside a slow event service at exit holds that lock for seconds;
// the process still ends at once, with the holder left as it is.
TEST(DfxMonitorAgency, exit_does_not_wait_for_a_caller_inside_a_slow_event_service) {
  constexpr std::chrono::seconds kSlowness{6};
  const auto start = std::chrono::steady_clock::now();
  const kelo_test::ChildResult result = kelo_test::RunInChild([kSlowness](int fd) {
    DfxMonitorAgency& holder = DfxMonitorAgency::GetInstance();
    g_service.Reset({}, kSlowness);
    std::thread([&holder] { holder.GetEventAgency(); }).detach();
    while (g_service.inCall == 0) std::this_thread::yield();
    if (write(fd, "exiting", 7) < 0) std::abort();
  });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.exited && result.exitCode == 0) << kelo_test::Describe(result);
  EXPECT_EQ(result.output, "exiting");
  EXPECT_LT(took, kSlowness / 2) << "the exit waited for the event service";
}

}  // namespace
