// kelo::DfxMonitorAgency: the process's one shared handle to the DFX
// monitoring event agency.
//
// The agency belongs to the platform's event service. It is created lazily,
// through Orv::EventInterface::CreateEventAgency("DfxMonitorAgency"), by the
// first GetEventAgency() call that gets a non-empty answer. The holder then
// keeps one reference to it for the rest of its life, so releasing every copy
// handed out never destroys the agency while the holder exists. The holder
// never calls into the agency.
//
//   std::shared_ptr<Orv::EventAgency> agency =
//       kelo::DfxMonitorAgency::GetInstance().GetEventAgency();
//   if (agency) { ... }
//
// An empty answer from the service is not remembered: that call returns an
// empty handle and the next call asks the service again. Once an agency is
// held, the service is never asked again.
//
// Locking: every GetEventAgency() call holds the agency lock, one
// non-recursive mutex for the whole process (not a member), for its whole
// length, including the call into the event service, so concurrent first
// calls create exactly one agency and later callers wait while a creation is
// in progress. The lock is independent of the sync registry's lock and never
// held with it.
//
// Errors: the holder's own code neither throws nor logs. Underneath it, a
// GetEventAgency() that asks the service allocates the agency's name
// (std::string "DfxMonitorAgency", 16 characters: past libstdc++'s 15-character
// inline buffer, within libc++'s), and that can fail: std::bad_alloc reaches
// the caller, in every build of the library, with the agency lock released,
// the service not asked and no agency held. A call that finds an agency held
// allocates nothing.
//
// Lifetime: the process's holder (GetInstance) is built on the first call and
// never destroyed, and neither is the agency lock. At exit the holder lets go
// of its agency reference, so the agency's own clean-up runs once nothing
// else holds it, and every GetEventAgency() on it after that point returns an
// empty handle and asks the event service nothing. What exit, fork and
// signals do is the same for both of the library's singletons, and is stated
// once, in "Process life" at the end of platform/Utils/SyncManager.h: how
// long the exit may wait for the agency lock, and in which processes the
// release runs. Where it does not run, the holder keeps its agency and
// answers as before.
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
  // The process-wide holder, built on first call (thread-safe) and never
  // destroyed; at process exit it lets go of its agency reference (see
  // Lifetime above). Takes no lock.
  static DfxMonitorAgency& GetInstance();

  // A holder with no agency yet. The library itself constructs only the
  // singleton; separate instances create and keep their own agency, under
  // the same agency lock.
  DfxMonitorAgency();
  DfxMonitorAgency(const DfxMonitorAgency&) = delete;
  DfxMonitorAgency& operator=(const DfxMonitorAgency&) = delete;

  // A copy of the held agency handle, creating the agency first if none is
  // held. Empty when the event service answered empty, and from the process
  // holder once it has let go of its agency at exit. Takes the agency lock.
  std::shared_ptr<Orv::EventAgency> GetEventAgency() KELO_EXCLUDES(internal::g_agencyMutex);

 private:
  // Lets go of the process holder's agency at exit.
  friend struct internal::ProcessAgencyHolder;

  std::shared_ptr<Orv::EventAgency> m_eventAgency KELO_GUARDED_BY(internal::g_agencyMutex);
};

}  // namespace kelo

#endif  // KELO_PLATFORM_MONITOR_DFXMONITORAGENCY_H_
