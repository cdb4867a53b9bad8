// libFuzzer target: the bytes become an operation sequence (three bytes an
// operation) that runs on a fresh registry and is checked against the model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/model/RegistryModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxBytes = 3 * 256;
  const auto ops = kelo_model::DecodeOps(data, size < kMaxBytes ? size : kMaxBytes);
  const std::string error = kelo_model::RunAndCompare(ops);
  if (!error.empty()) {
    std::fprintf(stderr, "registry differs from the model: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
