// What a caller module checks of the library: it links by name, calls through
// the virtual table and checks what it receives. Built with RTTI it also
// derives its own registry type (as a test double would) and asks for type
// information, which needs the library's typeinfo for SyncManager and a
// virtual table that points at it. Used by main.cpp (a plain program, also
// built against the installed tree) and by CallerTest.cpp (a GoogleTest, as
// a platform tree runs it).
#ifndef KELO_TESTS_CONSUMER_CALLERCHECKS_H_
#define KELO_TESTS_CONSUMER_CALLERCHECKS_H_

#include <chrono>
#if defined(__cpp_rtti) || defined(__GXX_RTTI)
#include <typeinfo>
#define KELO_CALLER_HAS_RTTI 1
#else
#define KELO_CALLER_HAS_RTTI 0
#endif

// Set by the build that means to test one kind of caller, so that a flag that
// did not take effect cannot pass for the other kind.
#if defined(KELO_CALLER_EXPECT_RTTI) && KELO_CALLER_EXPECT_RTTI != KELO_CALLER_HAS_RTTI
#error "this caller was meant to be built the other way (with or without RTTI)"
#endif

// The platform's headers come first, as in a module of the camera stack.
#include "PlatformEventService.h"
#include "platform/Utils/SyncManager.h"
#include "platform/monitor/DfxMonitorAgency.h"

namespace kelo_caller {

#if KELO_CALLER_HAS_RTTI
class CountingRegistry : public kelo::SyncManager {
 public:
  std::pair<bool, SharedFuture> getFuture(std::uint64_t id) override {
    ++calls;
    return SyncManager::getFuture(id);
  }
  // An override that chains to the library's own dump step.
  std::string show() override { return "counted " + SyncManager::show(); }
  int calls = 0;
};
#endif

// A bounded wait, so that a fault fails the caller instead of hanging it.
inline bool Delivers(const std::shared_future<kelo::VdrSyncCode>& future, kelo::VdrSyncCode code) {
  return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
         future.get() == code;
}

// 0 when every check holds, else the number of the first that failed.
inline int RunCallerChecks() {
  kelo::SyncManager& registry = kelo::SyncManager::getInstance();
  auto future = registry.getFuture(7).second;
  auto [taken, promise] = registry.getPromise(7);
  if (!taken || registry.getPromise(7).first) return 1;
  promise->set_value(kelo::VdrSyncCode::kFailed);
  if (!Delivers(future, kelo::VdrSyncCode::kFailed)) return 2;
  auto open = registry.getFuture(8).second;
  registry.destoryAll();
  if (!Delivers(open, kelo::VdrSyncCode::kTornDown)) return 3;
  if (registry.dump() != "empty") return 4;
  // show() is the registry's unlocked step; nothing else runs here, so the
  // outside call reads the same text as dump().
  registry.getFuture(9);
  if (registry.show() != "size:1,content:(9 0)" || registry.dump() != registry.show()) return 9;
  registry.destoryNode(9);
  if (!kelo::DfxMonitorAgency::GetInstance().GetEventAgency()) return 5;
#if KELO_CALLER_HAS_RTTI
  if (typeid(registry) != typeid(kelo::SyncManager)) return 6;
  CountingRegistry counting;
  kelo::SyncManager* base = &counting;
  base->getFuture(1);
  if (counting.calls != 1 || dynamic_cast<CountingRegistry*>(base) != &counting) return 7;
  if (base->dump() != "counted size:1,content:(1 0)") return 10;
  if (dynamic_cast<CountingRegistry*>(&registry) != nullptr) return 8;
#endif
  return 0;
}

}  // namespace kelo_caller

#endif  // KELO_TESTS_CONSUMER_CALLERCHECKS_H_
