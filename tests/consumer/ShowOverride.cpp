// A module's own registry type that overrides show() and chains to the
// library's, then calls show() and dump() as any module may. run.sh compiles
// it against the installed headers in every configuration a platform module
// may use, each with warnings as errors: g++ with and without exceptions and
// RTTI, clang over libstdc++ and over libc++ with the thread-safety analysis
// (with and without libc++'s annotations), clang over libc++ without
// exceptions or RTTI.
#include "PlatformEventService.h"
#include "platform/Utils/SyncManager.h"
#include "platform/monitor/DfxMonitorAgency.h"

namespace {

class TracingRegistry : public kelo::SyncManager {
 public:
  std::string show() override { return "traced " + SyncManager::show(); }
};

}  // namespace

int main() {
  TracingRegistry registry;
  registry.getFuture(1);
  const std::string locked = registry.dump();
  const std::string unlocked = registry.show();
  kelo::SyncManager& process = kelo::SyncManager::getInstance();
  const bool agency = kelo::DfxMonitorAgency::GetInstance().GetEventAgency() != nullptr;
  return locked == unlocked && process.dump() == process.show() && agency ? 0 : 1;
}
