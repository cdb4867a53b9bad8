// kelo::DfxMonitorAgency: a holder of a shared handle to the DFX monitoring event agency;
// GetInstance() gives the process's own.
//
//   std::shared_ptr<Orv::EventAgency> agency =
//       kelo::DfxMonitorAgency::GetInstance().GetEventAgency();
//   if (agency) { ... }
//
// Guarantees:
//   - The first GetEventAgency() to get a non-empty answer from
//     Orv::EventInterface::CreateEventAgency("DfxMonitorAgency") keeps it; an empty answer is not
//     kept, and once an agency is held the service is never asked again.
//   - A holder keeps one reference until it is destroyed (the process's, until exit) and never
//     calls the agency.
//   - One process-wide lock, the agency lock, is held through each GetEventAgency(), the service's
//     call included; the library never nests it with the registry's (callbacks into callers may).
//   - The holder throws and logs nothing itself (failures: GetEventAgency).
//   - The process holder is never destroyed; at exit it lets go of its agency and answers empty
//     from then on ("Process life" in platform/Utils/SyncManager.h covers both singletons).
//   - The process holder's call to the service is a "CreateEventAgency" slice in the system trace.
#ifndef KELO_PLATFORM_MONITOR_DFXMONITORAGENCY_H_
#define KELO_PLATFORM_MONITOR_DFXMONITORAGENCY_H_

#include <memory>
#include <mutex>

#include "platform/KeloExport.h"
#include "platform/ThreadAnnotations.h"

namespace Orv {
// The event service's agency, opaque here. The library only names it; a
// module may include the event service's own header before or after this one.
class EventAgency;
}  // namespace Orv

namespace kelo {
namespace internal {

// The agency lock. Declared here only so that the compiler can check which
// members it guards; it is internal to libkelo.so and not exported.
extern std::mutex& g_agencyMutex __attribute__((visibility("hidden")));

struct ProcessAgencyHolder;

}  // namespace internal

class KELO_EXPORT DfxMonitorAgency {
 public:
  // GetInstance()
  //
  // The process's holder, built on the first call (thread-safe) and never destroyed. Takes no
  // lock of the library's.
  static DfxMonitorAgency& GetInstance();

  // A holder of the caller's own, with no agency yet: it keeps its own, under the same agency
  // lock, writes no trace and is not released at exit.
  DfxMonitorAgency();
  DfxMonitorAgency(const DfxMonitorAgency&) = delete;
  DfxMonitorAgency& operator=(const DfxMonitorAgency&) = delete;

  // GetEventAgency()
  //
  // A copy of the held agency handle, asking the service first if none is held. Empty when the
  // service answers empty, and from the process holder once it has let go at exit. Takes the
  // agency lock. Fails with std::bad_alloc when it asks the service (from the service, or over
  // libstdc++, from the 16-character name), with the lock released and no agency held; a failing
  // lock: see "Process life" in platform/Utils/SyncManager.h.
  std::shared_ptr<Orv::EventAgency> GetEventAgency() KELO_EXCLUDES(internal::g_agencyMutex);

 private:
  // Lets go of the process holder's agency at exit.
  friend struct internal::ProcessAgencyHolder;

  std::shared_ptr<Orv::EventAgency> m_eventAgency KELO_GUARDED_BY(internal::g_agencyMutex);
};

}  // namespace kelo

#endif  // KELO_PLATFORM_MONITOR_DFXMONITORAGENCY_H_
