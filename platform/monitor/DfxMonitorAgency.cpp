#include "platform/monitor/DfxMonitorAgency.h"

#include <mutex>
#include <string>

namespace kelo {
namespace {

// Constant-initialised, so it is usable before any of the library's code runs;
// its destructor is registered by this file's static initialisation.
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
