// Linked into the suites that read the Android log where liblog's own output
// cannot be read: on Android, liblog sends every line to logd, and where there
// is none (an emulated system root) it prints nothing. The dynamic linker
// resolves libkelo.so's __android_log_print to this definition ahead of
// liblog's, and it writes what the library passed (priority, tag and text) to
// standard error in the format of the platform's own host liblog:
//   MM-DD HH:MM:SS.mmm  pid  tid P tag: message
// so that SinkCapture reads it as it reads liblog on a host.
#include <android/log.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kLogBufferSize = 1024;

// An unknown priority is written as its number, so that it cannot pass for
// one that a test expects.
std::string PriorityLetter(int priority) {
  switch (priority) {
    case ANDROID_LOG_VERBOSE:
      return "V";
    case ANDROID_LOG_DEBUG:
      return "D";
    case ANDROID_LOG_INFO:
      return "I";
    case ANDROID_LOG_WARN:
      return "W";
    case ANDROID_LOG_ERROR:
      return "E";
    case ANDROID_LOG_FATAL:
      return "F";
    default:
      return std::to_string(priority);
  }
}

}  // namespace

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) return -1;
  std::vector<char> message(static_cast<size_t>(length) + 1);
  va_start(args, format);
  std::vsnprintf(message.data(), message.size(), format, args);
  va_end(args);
  // liblog formats into a buffer of LOG_BUF_SIZE (1024) bytes and cuts the rest.
  const int kept = std::min(length, kLogBufferSize - 1);

  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);
  char head[128];
  std::snprintf(head, sizeof head, "%s.%03ld %5d %5d %s %s: ", stamp,
                static_cast<long>(now.tv_usec / 1000), static_cast<int>(getpid()),
                static_cast<int>(syscall(SYS_gettid)), PriorityLetter(priority).c_str(),
                tag == nullptr ? "" : tag);
  // One write for the whole line, so that it stays whole beside the
  // diagnostics sink's lines on the same descriptor.
  const std::string line = head + std::string(message.data(), static_cast<size_t>(kept)) + "\n";
  return write(STDERR_FILENO, line.data(), line.size()) < 0 ? -1 : 1;
}
