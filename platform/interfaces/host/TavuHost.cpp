// Host stand-in for the platform's diagnostics sink: each line goes to
// standard output as "<level><message>\n", in one write, so that lines from
// different threads never interleave inside a line.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/interfaces/TavuDiagnostics.h"

extern "C" __attribute__((visibility("default"))) int TAVU_AddData(const char* level,
                                                                   const char* format, ...) {
  if (level == nullptr || format == nullptr) return -1;
  // The C library's vsnprintf, called unqualified: clang-tidy 14's va_list
  // check models only that name and reports the std:: one as reading an
  // uninitialised va_list.
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) return -1;
  std::vector<char> message(static_cast<size_t>(length) + 1);
  va_start(args, format);
  vsnprintf(message.data(), message.size(), format, args);
  va_end(args);

  flockfile(stdout);
  std::fputs(level, stdout);
  std::fwrite(message.data(), 1, static_cast<size_t>(length), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
  return length;
}
