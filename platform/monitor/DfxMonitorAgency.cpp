#include "platform/monitor/DfxMonitorAgency.h"

#include <mutex>
#include <string>

namespace kelo {
namespace {

// Constant-initialised (std::mutex has a constexpr constructor), so it is ready
// before any of the library's code runs. Where its destructor is not trivial
// (libc++), this file's static initialisation registers it to run at exit.
std::mutex g_agencyMutex;

}  // namespace

DfxMonitorAgency& DfxMonitorAgency::GetInstance() {
  static DfxMonitorAgency instance;
  return instance;
}

DfxMonitorAgency::DfxMonitorAgency() = default;

std::shared_ptr<Orv::EventAgency> DfxMonitorAgency::GetEventAgency() {
  std::lock_guard<std::mutex> lock(g_agencyMutex);
  if (m_eventAgency == nullptr) {
    m_eventAgency = Orv::EventInterface::CreateEventAgency(std::string("DfxMonitorAgency"));
  }
  return m_eventAgency;
}

}  // namespace kelo
