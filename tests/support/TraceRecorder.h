// What a program linking TraceRecorder.cpp reads of the trace events it made.
#ifndef KELO_TESTS_SUPPORT_TRACERECORDER_H_
#define KELO_TESTS_SUPPORT_TRACERECORDER_H_

#include <string>

namespace kelo_test {

// Every event recorded so far, a line each.
std::string RecordedTrace();

// How many times atrace_setup was called.
int TraceSetups();

// Records the camera category from now on, or stops.
void SetTracing(bool on);

// Records a line of another kind among the events, as "<kind>|<text>".
void RecordLine(char kind, const char* text);

// Whether libkelo is built to trace through the NDK's calls (an Android
// build of CMake's), which this recorder does not stand in for.
#if defined(__ANDROID__) && !defined(KELO_TRACE_THROUGH_ATRACE)
constexpr bool kTracesThroughTheNdk = true;
#else
constexpr bool kTracesThroughTheNdk = false;
#endif

}  // namespace kelo_test

#endif  // KELO_TESTS_SUPPORT_TRACERECORDER_H_
