// Links by name, calls through the virtual table and checks what it receives.
#include <cstdio>

#include "platform/Utils/SyncManager.h"
#include "platform/monitor/DfxMonitorAgency.h"

int main() {
  kelo::SyncManager& registry = kelo::SyncManager::getInstance();
  auto future = registry.getFuture(7).second;
  auto [taken, promise] = registry.getPromise(7);
  if (!taken || registry.getPromise(7).first) return 1;
  promise->set_value(kelo::VdrSyncCode::kFailed);
  if (future.get() != kelo::VdrSyncCode::kFailed) return 2;
  auto open = registry.getFuture(8).second;
  registry.destoryAll();
  if (open.get() != kelo::VdrSyncCode::kTornDown) return 3;
  if (registry.dump() != "empty") return 4;
  if (!kelo::DfxMonitorAgency::GetInstance().GetEventAgency()) return 5;
  std::printf("consumer: ok\n");
  return 0;
}
