// The two platform calls libkelo imports, as a device's own libraries provide
// them: on Android libkelo.so leaves them undefined, and the dynamic linker
// binds them here when the consumer starts. Built as a library of its own and
// linked by the consumer on Android only (CMakeLists.txt). Each diagnostics
// line goes to standard output as "provider: <level><message>", for the ndk
// lane to read.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "PlatformEventService.h"

extern "C" int TAVU_AddData(const char* level, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  flockfile(stdout);
  std::printf("provider: %s", level);
  const int length = std::vprintf(format, args);
  std::putchar('\n');
  std::fflush(stdout);
  funlockfile(stdout);
  va_end(args);
  return length;
}

namespace {

class ProviderAgency : public Orv::EventAgency {
 public:
  int Report(int /*eventId*/) override { return 0; }
};

}  // namespace

namespace Orv {

std::shared_ptr<EventAgency> EventInterface::CreateEventAgency(std::string /*name*/) {
  return std::make_shared<ProviderAgency>();
}

}  // namespace Orv
