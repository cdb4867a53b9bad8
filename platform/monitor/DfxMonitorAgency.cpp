#include "platform/monitor/DfxMonitorAgency.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/ProcessInstance.h"
#include "platform/Utils/SyncTrace.h"
#include "platform/interfaces/EventInterface.h"

namespace kelo {
namespace internal {
namespace {

// Storage for the agency lock that is never destroyed. A thread may still take
// the lock while the process exits, after every exit handler has run; over
// bionic, libc++'s std::mutex destructor destroys the pthread mutex, and a
// later lock aborts the process. Constant-initialised, so the lock is ready
// before any of the library's code runs.
union AgencyLockStorage {
  constexpr AgencyLockStorage() : lock() {}
  ~AgencyLockStorage() {}
  std::mutex lock;
};

AgencyLockStorage g_agencyLockStorage;

// The holder that has let go of its agency at process exit. From then on it
// answers every call with an empty handle.
const DfxMonitorAgency* g_releasedHolder KELO_GUARDED_BY(g_agencyMutex) = nullptr;

}  // namespace

std::mutex& g_agencyMutex = g_agencyLockStorage.lock;

// The process holder once built, the one holder that traces.
std::atomic<const DfxMonitorAgency*> g_processHolder{nullptr};

// Lets go of the process holder's agency at exit; from then on the holder
// answers every call with an empty handle.
struct ProcessAgencyHolder {
  static void Built(DfxMonitorAgency& holder) {
    trace::Setup();
    g_processHolder.store(&holder, std::memory_order_relaxed);
  }

  static void ReleaseAtExit(DfxMonitorAgency& holder) {
    std::shared_ptr<Orv::EventAgency> released;
    {
      if (!LockWithinExitBound(g_agencyMutex)) return;
      std::lock_guard<std::mutex> lock(g_agencyMutex, std::adopt_lock);
      released.swap(holder.m_eventAgency);
      g_releasedHolder = &holder;
    }
    // The agency's last reference, if it is, goes outside the lock.
  }
};

}  // namespace internal

DfxMonitorAgency& DfxMonitorAgency::GetInstance() {
  return internal::ProcessInstance<DfxMonitorAgency, internal::ProcessAgencyHolder::Built,
                                   internal::ProcessAgencyHolder::ReleaseAtExit>();
}

DfxMonitorAgency::DfxMonitorAgency() = default;

std::shared_ptr<Orv::EventAgency> DfxMonitorAgency::GetEventAgency() {
  std::lock_guard<std::mutex> lock(internal::g_agencyMutex);
  if (m_eventAgency == nullptr && this != internal::g_releasedHolder) {
    const internal::trace::Slice slice(
        internal::trace::On() && this == internal::g_processHolder.load(std::memory_order_relaxed),
        internal::trace::kCreateAgencySlice);
    m_eventAgency = Orv::EventInterface::CreateEventAgency(std::string("DfxMonitorAgency"));
  }
  return m_eventAgency;
}

}  // namespace kelo
