// A recording stand-in for the system trace calls: an executable that links
// this file defines them itself, ahead of whichever library provides them, and
// every event libkelo writes is kept in memory, one line each:
//   B|<name>   E   S|<name>|<cookie>   F|<name>|<cookie>   C|<name>|<value>
// (the format the trace marker receives, without the process id). Recording
// allocates nothing, so that the exit release can be recorded too. The tags
// stay the provider's variable (a second definition here would be a second
// object of one name): the first setup turns them all on, unless a test has
// already said otherwise.
#include "tests/support/TraceRecorder.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include "platform/interfaces/Atrace.h"

namespace {

std::mutex g_mutex;
char g_events[1 << 16];
std::size_t g_length = 0;
int g_setups = 0;
bool g_tagsChosen = false;  // by a test, before the first setup

void Record(char kind, const char* name, bool withNumber, std::int64_t number) {
  char line[256];
  char* out = line;
  *out++ = kind;
  if (name != nullptr) {
    *out++ = '|';
    const std::size_t length = strnlen(name, 200);
    std::memcpy(out, name, length);
    out += length;
  }
  if (withNumber) {
    *out++ = '|';
    out = std::to_chars(out, line + sizeof line - 1, number).ptr;
  }
  *out++ = '\n';
  const std::lock_guard<std::mutex> lock(g_mutex);
  const auto length = static_cast<std::size_t>(out - line);
  if (g_length + length > sizeof g_events) return;
  std::memcpy(g_events + g_length, line, length);
  g_length += length;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void atrace_setup(void) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  if (++g_setups == 1 && !g_tagsChosen) {
    __atomic_store_n(&atrace_enabled_tags, ~uint64_t{0}, __ATOMIC_RELAXED);
  }
}
__attribute__((visibility("default"))) void atrace_begin_body(const char* name) {
  Record('B', name, false, 0);
}
__attribute__((visibility("default"))) void atrace_end_body(void) {
  Record('E', nullptr, false, 0);
}
__attribute__((visibility("default"))) void atrace_async_begin_body(const char* name,
                                                                    int32_t cookie) {
  Record('S', name, true, cookie);
}
__attribute__((visibility("default"))) void atrace_async_end_body(const char* name,
                                                                  int32_t cookie) {
  Record('F', name, true, cookie);
}
__attribute__((visibility("default"))) void atrace_int64_body(const char* name, int64_t value) {
  Record('C', name, true, value);
}

}  // extern "C"

namespace kelo_test {

std::string RecordedTrace() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return std::string(g_events, g_length);
}

int TraceSetups() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_setups;
}

void RecordLine(char kind, const char* text) { Record(kind, text, false, 0); }

void SetTracing(bool on) {
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_tagsChosen = true;
  }
  __atomic_store_n(&atrace_enabled_tags, on ? ~uint64_t{0} : uint64_t{0}, __ATOMIC_RELAXED);
}

}  // namespace kelo_test
