// A sequential model of the sync registry, and a driver that runs operation
// sequences against a real kelo::SyncManager and the model side by side.
//
// The model keeps, per id, the entry's fetch flag and which promise it holds;
// per promise, whether it holds a value and how many handles (the entry's and
// producers') keep it. It predicts the result of every call, the readiness and
// value of every future copy the driver holds, the dump's contents and the
// log records (function and message) in order, including at the registry's
// destruction.
//
// Log lines are taken from LogRecorder, which the executable feeds from its
// own definitions of __android_log_print and TAVU_AddData.
#ifndef KELO_TESTS_MODEL_REGISTRYMODEL_H_
#define KELO_TESTS_MODEL_REGISTRYMODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelo_model {

enum class OpKind {
  kGetFuture,
  kGetPromise,
  kSetValue,     // on a held promise handle
  kDropPromise,  // release a held promise handle
  kDropFuture,   // release a held future copy
  kDestoryNode,
  kDestoryAll,
  kDump,
  kCount,
};

struct Op {
  OpKind kind;
  std::uint64_t id;  // for registry calls
  unsigned slot;     // which held handle, modulo how many are held
  int value;         // for kSetValue
};

std::string ToString(const Op& op);

// Runs `ops` on a fresh registry, then destroys it while the driver still
// holds its handles, then releases them. Returns "" when the registry behaved
// as the model predicts, else a description of the first difference.
std::string RunAndCompare(const std::vector<Op>& ops);

// `count` operations drawn from a small id space (with 0 and the largest id).
std::vector<Op> RandomOps(std::uint64_t seed, std::size_t count);

// Three bytes an operation; what is left over is ignored.
std::vector<Op> DecodeOps(const std::uint8_t* data, std::size_t size);

// Collects what both sinks receive. Not thread-safe: the model is sequential.
class LogRecorder {
 public:
  static void Android(int priority, const char* tag, const std::string& text);
  static void Diagnostics(const char* level, const std::string& text);
};

}  // namespace kelo_model

#endif  // KELO_TESTS_MODEL_REGISTRYMODEL_H_
