// Stands for the platform's own event-service header, which a camera module
// includes beside libkelo's: it defines Orv::EventInterface and
// Orv::EventAgency in full. libkelo's public headers only name EventAgency,
// so including this one before them must compile.
#ifndef KELO_TESTS_CONSUMER_PLATFORMEVENTSERVICE_H_
#define KELO_TESTS_CONSUMER_PLATFORMEVENTSERVICE_H_

#include <memory>
#include <string>

namespace Orv {

class EventAgency {
 public:
  virtual ~EventAgency() = default;
  virtual int Report(int eventId) = 0;
};

class EventInterface {
 public:
  static std::shared_ptr<EventAgency> CreateEventAgency(std::string name);
  static int Version() { return 1; }

 private:
  EventInterface() = default;
};

}  // namespace Orv

#endif  // KELO_TESTS_CONSUMER_PLATFORMEVENTSERVICE_H_
