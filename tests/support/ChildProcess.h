// Runs a function in a forked child and reports how the child ended and what
// it wrote to its result pipe. The wait is bounded (kChildBound): a hung child is killed and
// reported as such.
#ifndef KELO_TESTS_SUPPORT_CHILDPROCESS_H_
#define KELO_TESTS_SUPPORT_CHILDPROCESS_H_

#include <functional>
#include <string>

namespace kelo_test {

struct ChildResult {
  bool exited = false;  // ended through exit() or a return from main
  int exitCode = -1;    // when exited
  int signal = 0;       // when killed by a signal
  bool timedOut = false;
  std::string output;  // what the child wrote to `resultFd`
};

// Forks; the child runs `body(resultFd)` and then exit(0), so the process's
// exit-time destructors run as they would in a real program. In the child,
// SIGABRT has its default action: bionic installs a crash handler for it
// that, where no crash daemon answers (under qemu), ends the process with
// status 1 instead of the signal.
ChildResult RunInChild(const std::function<void(int resultFd)>& body);

std::string Describe(const ChildResult& result);

}  // namespace kelo_test

#endif  // KELO_TESTS_SUPPORT_CHILDPROCESS_H_
