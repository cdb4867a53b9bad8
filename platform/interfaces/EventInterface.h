// Event service of the platform.
//
// `Orv::EventInterface::CreateEventAgency(name)` creates a new event agency
// under `name` and returns a shared handle to it, or an empty handle when the
// service could not create one. It is called without an object. `EventAgency`
// is the service's own type; libkelo never looks inside it and never calls
// into it.
//
// The platform provides the call; libkelo only imports it. On a Linux host,
// liborv_event_host.so (see host/) stands in for the platform.
#ifndef KELO_PLATFORM_INTERFACES_EVENTINTERFACE_H_
#define KELO_PLATFORM_INTERFACES_EVENTINTERFACE_H_

#include <memory>
#include <string>

namespace Orv {

class EventAgency;

class EventInterface {
 public:
  static std::shared_ptr<EventAgency> CreateEventAgency(std::string name);
};

}  // namespace Orv

#endif  // KELO_PLATFORM_INTERFACES_EVENTINTERFACE_H_
