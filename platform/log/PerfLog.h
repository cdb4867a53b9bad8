// PERF_LOGI: the sync registry's informational log line, written to two sinks.
//
//   PERF_LOGI("destory %llu sharedF fetch true", static_cast<unsigned long long>(id));
//
// makes exactly two calls, in this order:
//   1. __android_log_print(ANDROID_LOG_INFO, "PerfSyncManager",
//                          "%s<%d>: %s:%d  " fmt, <function>, <line>, <file>, <line>, args...)
//   2. TAVU_AddData("[INFO   ]:", "%s:%d  " fmt, <file>, <line>, args...)
// where <function> is the bare name of the calling function, <file> the
// source path cut after its last '/', and <line> the line of the PERF_LOGI.
// <file> is fixed at compile time: the binary holds the base name only, never
// the path the source was built from.
//
// Each sink receives the message arguments separately, so an argument written
// as an expression is evaluated twice. Both results are ignored. The helper
// keeps no state and takes no lock; lines written from different threads may
// interleave unless the caller serialises them.
#ifndef KELO_PLATFORM_LOG_PERFLOG_H_
#define KELO_PLATFORM_LOG_PERFLOG_H_

#include <android/log.h>

#include "platform/interfaces/TavuDiagnostics.h"

namespace kelo {

// The part of `path` after its last '/'; `path` itself when it has none.
constexpr const char* PerfLogFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

}  // namespace kelo

// g++ 12 and clang give the base name as a literal; a call of PerfLogFileName
// is not folded by clang, and would walk the whole path on every line.
#if defined(__FILE_NAME__)
#define PERF_LOG_FILE_NAME __FILE_NAME__
#else
#define PERF_LOG_FILE_NAME ::kelo::PerfLogFileName(__FILE__)
#endif

#define PERF_LOG_TAG "PerfSyncManager"
#define PERF_LOG_INFO_LABEL "[INFO   ]:"

#define PERF_LOGI(fmt, ...)                                                                       \
  ((void)__android_log_print(ANDROID_LOG_INFO, PERF_LOG_TAG, "%s<%d>: %s:%d  " fmt, __FUNCTION__, \
                             __LINE__, PERF_LOG_FILE_NAME, __LINE__, ##__VA_ARGS__),              \
   (void)TAVU_AddData(PERF_LOG_INFO_LABEL, "%s:%d  " fmt, PERF_LOG_FILE_NAME, __LINE__,           \
                      ##__VA_ARGS__))

#endif  // KELO_PLATFORM_LOG_PERFLOG_H_
