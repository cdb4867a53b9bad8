// The platform's system trace, as its C utility library (libcutils) offers it
// to native code: the calls libkelo makes, declared here so that it builds
// against them. The platform provides them; libkelo only imports them. On a
// Linux host, libatrace_host.so (see host/) stands in and writes the events
// to the kernel's trace marker.
//
// atrace_setup() reads which categories ("tags") are being recorded into
// atrace_enabled_tags and opens the trace marker; it may be called more than
// once, from any thread. The platform updates atrace_enabled_tags when
// recording starts or stops, on a thread of its own: it is read with a
// relaxed atomic load. Each *_body call writes one event to the marker, in the
// kernel's trace-marker text format, whether or not its tag is enabled; the
// caller checks first. A failed write is dropped. Names are copied before the
// call returns.
#ifndef KELO_PLATFORM_INTERFACES_ATRACE_H_
#define KELO_PLATFORM_INTERFACES_ATRACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The category of the platform's camera code.
#define KELO_ATRACE_TAG_CAMERA (1ULL << 10)

extern uint64_t atrace_enabled_tags;

void atrace_setup(void);
// A slice on the calling thread: begins, and ends the thread's latest one.
void atrace_begin_body(const char* name);
void atrace_end_body(void);
// An asynchronous slice, told apart from others of the same name by `cookie`.
void atrace_async_begin_body(const char* name, int32_t cookie);
void atrace_async_end_body(const char* name, int32_t cookie);
// The value of a counter of this process.
void atrace_int64_body(const char* name, int64_t value);

#ifdef __cplusplus
}
#endif

#endif  // KELO_PLATFORM_INTERFACES_ATRACE_H_
