// A caller of the library, as a plain program: built with and without RTTI,
// and against the installed tree (CMake package and pkg-config).
#include <cstdio>

#include "CallerChecks.h"

int main() {
  const int failed = kelo_caller::RunCallerChecks();
  if (failed != 0) {
    std::printf("consumer: check %d failed\n", failed);
    return failed;
  }
  std::printf("consumer: ok (%s RTTI)\n", KELO_CALLER_HAS_RTTI ? "with" : "without");
  return 0;
}
