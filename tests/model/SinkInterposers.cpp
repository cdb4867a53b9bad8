// This executable's own definitions of the two sink calls. The dynamic linker
// resolves libkelo.so's imports to them ahead of liblog and the host sink, so
// the model sees every line in memory.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "tests/model/RegistryModel.h"

namespace {

std::string Format(const char* format, va_list args) {
  char buffer[1024];
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  return std::string(buffer, length < 0 ? 0 : std::min<size_t>(length, sizeof buffer - 1));
}

}  // namespace

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kelo_model::LogRecorder::Android(priority, tag, Format(format, args));
  va_end(args);
  return 1;
}

extern "C" int TAVU_AddData(const char* level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kelo_model::LogRecorder::Diagnostics(level, Format(format, args));
  va_end(args);
  return 0;
}
