// Diagnostics sink of the platform.
//
// `TAVU_AddData` takes a level label (for example "[INFO   ]:"), a printf-style
// format and its arguments, and records one line. The platform provides it;
// libkelo only imports it. On a Linux host, libtavu_host.so (see host/) stands
// in for the platform and writes each line, level label first, to standard
// output.
//
// The call may come from any thread. The result carries no meaning for
// libkelo, which ignores it.
#ifndef KELO_PLATFORM_INTERFACES_TAVUDIAGNOSTICS_H_
#define KELO_PLATFORM_INTERFACES_TAVUDIAGNOSTICS_H_

#ifdef __cplusplus
extern "C" {
#endif

int TAVU_AddData(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif  // KELO_PLATFORM_INTERFACES_TAVUDIAGNOSTICS_H_
