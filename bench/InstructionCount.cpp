// Runs one operation a given number of times, for bench/instructions.py to
// count under callgrind: the instructions per operation are the difference
// between two run lengths, so that start-up and set-up do not count.
//
//   kelo_bench_instructions SUBJECT OPERATION COUNT
//     SUBJECT    registry | peer (bench/PeerRegistry.h) | out_of_line_peer
//                (bench/OutOfLinePeer.h) | floor (the lifecycle only)
//     OPERATION  lifecycle    COUNT lifecycles (getFuture, getPromise, set,
//                             get, destoryNode) on fresh ids
//                fill         COUNT open entries, nothing else
//                destoryNode  fill, then end each entry by id
//                destoryAll   fill, then end them all at once
//                dump         fill, then render the registry once
//
// The process starts a thread and joins it first, as a host process of the
// library always has (see LifecycleTiming.cpp). It ends with _Exit once the
// operation is done, so that the registry's destruction is not counted
// either. Like the other benchmarks, it defines no-op versions of both sink
// calls.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/RegistryCalls.h"
#include "platform/Utils/SyncManager.h"

extern "C" int __android_log_print(int, const char*, const char*, ...) { return 0; }
extern "C" int TAVU_AddData(const char*, const char*, ...) { return 0; }

namespace {

using kelo::SyncManager;
using kelo_bench::End;
using kelo_bench::EndAll;
using kelo_bench::Floor;
using kelo_bench::Open;
using kelo_bench::OutOfLinePeer;
using kelo_bench::PeerRegistry;
using kelo_bench::Render;

// Keeps a value from being optimised away.
volatile std::size_t g_sink;

// The registries are never destroyed: the process ends without tearing them
// down.
template <typename Registry>
[[noreturn]] void RunLifecycles(std::uint64_t count) {
  auto* registry = new Registry;
  for (std::uint64_t id = 0; id < count; ++id) g_sink = kelo_bench::Lifecycle(*registry, id);
  std::_Exit(0);
}

template <typename Registry>
int Run(const char* operation, std::uint64_t count) {
  if (std::strcmp(operation, "lifecycle") == 0) RunLifecycles<Registry>(count);
  auto* registry = new Registry;
  for (std::uint64_t id = 0; id < count; ++id) Open(*registry, id);
  if (std::strcmp(operation, "fill") == 0) {
  } else if (std::strcmp(operation, "destoryNode") == 0) {
    for (std::uint64_t id = 0; id < count; ++id) End(*registry, id);
  } else if (std::strcmp(operation, "destoryAll") == 0) {
    EndAll(*registry);
  } else if (std::strcmp(operation, "dump") == 0) {
    g_sink = Render(*registry).size();
  } else {
    std::fprintf(stderr, "unknown operation %s\n", operation);
    return 2;
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s registry|peer|out_of_line_peer|floor OPERATION COUNT\n",
                 argv[0]);
    return 2;
  }
  const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
  std::thread([] {}).join();
  if (std::strcmp(argv[1], "registry") == 0) return Run<SyncManager>(argv[2], count);
  if (std::strcmp(argv[1], "peer") == 0) return Run<PeerRegistry>(argv[2], count);
  if (std::strcmp(argv[1], "out_of_line_peer") == 0) return Run<OutOfLinePeer>(argv[2], count);
  if (std::strcmp(argv[1], "floor") == 0 && std::strcmp(argv[2], "lifecycle") == 0) {
    RunLifecycles<Floor>(count);
  }
  std::fprintf(stderr, "unknown subject %s\n", argv[1]);
  return 2;
}
