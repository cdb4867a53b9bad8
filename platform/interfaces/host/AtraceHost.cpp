// Host stand-in for the platform's system trace calls (libcutils' atrace):
// each event goes, in the kernel's trace-marker text format, to the kernel's
// trace marker, so that an ftrace capture of a Linux host holds the same
// events a device's atrace capture does:
//   B|<pid>|<name>           a slice on the calling thread begins
//   E|<pid>                  the thread's latest slice ends
//   S|<pid>|<name>|<cookie>  an asynchronous slice begins
//   F|<pid>|<name>|<cookie>  it ends
//   C|<pid>|<name>|<value>   a counter of the process takes a value
// each written in one write(2), with a newline (the kernel adds one where it
// is missing, so a capture reads the same).
//
// Where: the file named by KELO_TRACE_MARKER if it is set (created, and
// appended to; empty, or not a file or device: nowhere), else the first trace marker that can be
// opened for writing, under /sys/kernel/tracing or /sys/kernel/debug/tracing.
// Every tag counts as recorded once a marker is open, none otherwise; a
// program may change atrace_enabled_tags itself. Events allocate nothing and
// a failed write is dropped.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/interfaces/Atrace.h"

extern "C" {
__attribute__((visibility("default"))) uint64_t atrace_enabled_tags = 0;
}

namespace {

int g_marker = -1;
pthread_once_t g_setup = PTHREAD_ONCE_INIT;

void OpenMarker() {
  // Read once, at the first setup: a program that changes its environment on
  // another thread meanwhile races every reader of it, not this one alone.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (const char* path = std::getenv("KELO_TRACE_MARKER")) {
    if (*path != '\0') {
      g_marker = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    }
  } else {
    for (const char* marker :
         {"/sys/kernel/tracing/trace_marker", "/sys/kernel/debug/tracing/trace_marker"}) {
      g_marker = open(marker, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (g_marker >= 0) break;
    }
  }
  // Only a file or a device: a FIFO or a socket could block a write for good,
  // or end the process with SIGPIPE once its reader goes (the open does not
  // wait for a reader either: O_NONBLOCK).
  struct stat opened {};
  if (g_marker >= 0 &&
      (fstat(g_marker, &opened) != 0 || !(S_ISREG(opened.st_mode) || S_ISCHR(opened.st_mode)))) {
    close(g_marker);
    g_marker = -1;
  }
  if (g_marker >= 0) __atomic_store_n(&atrace_enabled_tags, ~uint64_t{0}, __ATOMIC_RELAXED);
}

// One event, built on the stack: a kind letter, then '|'-separated fields.
class Event {
 public:
  // m_text is written up to m_end before anything reads it.
  explicit Event(char kind) {  // NOLINT(cppcoreguidelines-pro-type-member-init)
    *m_end++ = kind;
    Number(getpid());
  }
  Event& Text(const char* text) {
    Separator();
    const std::size_t room = static_cast<std::size_t>(Limit() - m_end);
    const std::size_t length = strnlen(text, room);
    std::memcpy(m_end, text, length);
    m_end += length;
    return *this;
  }
  Event& Number(std::int64_t value) {
    Separator();
    if (Limit() - m_end >= 20) m_end = std::to_chars(m_end, Limit(), value).ptr;
    return *this;
  }
  void Write() {
    *m_end++ = '\n';
    if (g_marker >= 0) (void)!write(g_marker, m_text, static_cast<std::size_t>(m_end - m_text));
  }

 private:
  char* Limit() { return m_text + sizeof m_text - 1; }  // room for the newline
  void Separator() {
    if (m_end < Limit()) *m_end++ = '|';
  }
  char m_text[512];
  char* m_end = m_text;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void atrace_setup(void) {
  pthread_once(&g_setup, OpenMarker);
}

__attribute__((visibility("default"))) void atrace_begin_body(const char* name) {
  Event('B').Text(name).Write();
}

__attribute__((visibility("default"))) void atrace_end_body(void) { Event('E').Write(); }

__attribute__((visibility("default"))) void atrace_async_begin_body(const char* name,
                                                                    int32_t cookie) {
  Event('S').Text(name).Number(cookie).Write();
}

__attribute__((visibility("default"))) void atrace_async_end_body(const char* name,
                                                                  int32_t cookie) {
  Event('F').Text(name).Number(cookie).Write();
}

__attribute__((visibility("default"))) void atrace_int64_body(const char* name, int64_t value) {
  Event('C').Text(name).Number(value).Write();
}

}  // extern "C"
