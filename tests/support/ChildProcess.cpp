/*
 * Forks a child, gathers what it writes to a pipe until the pipe closes or the time bound passes,
 * then reaps it and turns its wait status into a result.
 */
#include "tests/support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/TestSupport.h"

namespace kelo_test {

ChildResult RunInChild(const std::function<void(int resultFd)>& body) {
  ChildResult result;
  int fds[2];
  // Without a pipe nothing is forked, and the result shows neither an exit nor a signal.
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGABRT, SIG_DFL);
    close(fds[0]);
    body(fds[1]);
    std::exit(0);
  }
  // The read below sees the end only when no write end is open, so the parent gives up its own.
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  char buffer[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // On a timeout or interruption the loop recomputes the time left, so the deadline never moves.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the child closed the pipe: it has ended
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Also reaps a killed child, which then reports both timedOut and SIGKILL.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string Describe(const ChildResult& result) {
  std::string text = result.timedOut ? "timed out; " : "";
  if (result.exited) text += "exited with " + std::to_string(result.exitCode);
  if (result.signal != 0) text += "killed by signal " + std::to_string(result.signal);
  return text + "; output: " + result.output;
}

}  // namespace kelo_test
