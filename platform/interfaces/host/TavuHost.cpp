// Host stand-in for the platform's diagnostics sink: each line goes to
// standard output as "<level><message>\n". The whole line is written under
// the stream's lock, so lines from different callers of this process never
// interleave inside a line (a long line may still take several write(2)
// calls). Like the C interface it stands in for, it never throws: the message
// is formatted into memory from malloc, and a line that cannot be formatted
// or stored is dropped and reported by a negative result.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/interfaces/TavuDiagnostics.h"

extern "C" __attribute__((visibility("default"))) int TAVU_AddData(const char* level,
                                                                   const char* format, ...) {
  if (level == nullptr || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) return -1;
  char* message = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (message == nullptr) return -1;
  va_start(args, format);
  std::vsnprintf(message, static_cast<size_t>(length) + 1, format, args);
  va_end(args);

  flockfile(stdout);
  std::fputs(level, stdout);
  std::fwrite(message, 1, static_cast<size_t>(length), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
  std::free(message);
  return length;
}
