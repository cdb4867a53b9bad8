// Consumer threads that wait on one sync point, each with a bounded wait, and
// record what they received.
#ifndef KELO_TESTS_SUPPORT_WAITERS_H_
#define KELO_TESTS_SUPPORT_WAITERS_H_

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/Utils/SyncManager.h"
#include "tests/support/TestSupport.h"

namespace kelo_test {

class Waiters {
 public:
  // What a waiter records when its future is not ready within kWakeBound.
  static constexpr int kNothing = -1;

  // Takes `count` copies of the future of `id` and starts one thread a copy.
  Waiters(kelo::SyncManager& registry, std::uint64_t id, int count) : m_received(count) {
    for (int i = 0; i < count; ++i) {
      m_received[i] = kNothing;
      auto future = registry.getFuture(id).second;
      m_threads.emplace_back([future, &slot = m_received[i]] {
        if (BecomesReady(future)) slot = static_cast<int>(future.get());
      });
    }
  }
  ~Waiters() { Join(); }
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  // Waits for every thread (each gives up after kWakeBound) and returns what
  // each received, in the order they were started.
  std::vector<int> Join() {
    for (auto& thread : m_threads) thread.join();
    m_threads.clear();
    return {m_received.begin(), m_received.end()};
  }

 private:
  std::vector<std::atomic<int>> m_received;
  std::vector<std::thread> m_threads;
};

}  // namespace kelo_test

#endif  // KELO_TESTS_SUPPORT_WAITERS_H_
