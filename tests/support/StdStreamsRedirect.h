// Points standard output and standard error (where liblog's host logger and
// the host diagnostics sink write) at one descriptor, and puts them back.
// Header-only, so that the benchmarks can use it without the test libraries.
#ifndef KELO_TESTS_SUPPORT_STDSTREAMSREDIRECT_H_
#define KELO_TESTS_SUPPORT_STDSTREAMSREDIRECT_H_

#include <unistd.h>

#include <cstdio>

namespace kelo_test {

class StdStreamsRedirect {
 public:
  // Flushes both streams, then sends both descriptors to `target`. The caller
  // keeps `target` and may close it once this object is constructed.
  explicit StdStreamsRedirect(int target)
      : m_savedStdout(dup(STDOUT_FILENO)), m_savedStderr(dup(STDERR_FILENO)) {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(target, STDOUT_FILENO);
    dup2(target, STDERR_FILENO);
  }
  ~StdStreamsRedirect() { Restore(); }
  StdStreamsRedirect(const StdStreamsRedirect&) = delete;
  StdStreamsRedirect& operator=(const StdStreamsRedirect&) = delete;

  // Flushes both streams and gives them their descriptors back. Later calls
  // do nothing.
  void Restore() {
    if (m_savedStdout < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(m_savedStdout, STDOUT_FILENO);
    dup2(m_savedStderr, STDERR_FILENO);
    close(m_savedStdout);
    close(m_savedStderr);
    m_savedStdout = m_savedStderr = -1;
  }

 private:
  int m_savedStdout;
  int m_savedStderr;
};

}  // namespace kelo_test

#endif  // KELO_TESTS_SUPPORT_STDSTREAMSREDIRECT_H_
