// Host stand-in for the platform's event service: every call creates a new,
// empty agency object. Tests that need another answer define
// Orv::EventInterface::CreateEventAgency in the executable, which the dynamic
// linker then resolves ahead of this one.
#include "platform/interfaces/EventInterface.h"

namespace Orv {

class EventAgency {
 public:
  explicit EventAgency(std::string name) : m_name(std::move(name)) {}

 private:
  std::string m_name;
};

__attribute__((visibility("default"))) std::shared_ptr<EventAgency>
EventInterface::CreateEventAgency(std::string name) {
  return std::make_shared<EventAgency>(std::move(name));
}

}  // namespace Orv
