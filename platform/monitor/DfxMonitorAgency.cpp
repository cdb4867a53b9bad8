#include "platform/monitor/DfxMonitorAgency.h"

#include <mutex>
#include <string>

#include "platform/interfaces/EventInterface.h"

namespace kelo {
namespace internal {

// Constant-initialised (std::mutex has a constexpr constructor), so it is ready
// before any of the library's code runs. Its destructor is trivial with
// libstdc++ and with libc++ over glibc, so nothing is registered for it. Over
// bionic, libc++'s std::mutex destructor calls pthread_mutex_destroy, and this
// file's static initialisation registers it to run at process exit.
std::mutex g_agencyMutex;

}  // namespace internal

DfxMonitorAgency& DfxMonitorAgency::GetInstance() {
  static DfxMonitorAgency instance;
  return instance;
}

DfxMonitorAgency::DfxMonitorAgency() = default;

std::shared_ptr<Orv::EventAgency> DfxMonitorAgency::GetEventAgency() {
  std::lock_guard<std::mutex> lock(internal::g_agencyMutex);
  if (m_eventAgency == nullptr) {
    m_eventAgency = Orv::EventInterface::CreateEventAgency(std::string("DfxMonitorAgency"));
  }
  return m_eventAgency;
}

}  // namespace kelo
