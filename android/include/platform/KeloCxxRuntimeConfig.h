// The C++ runtime libkelo.so is built for in a platform tree, which builds
// every module over libc++. Android.bp's libkelo_headers exports this folder
// beside the include root; a CMake build generates its own record instead
// (cmake/KeloCxxRuntimeConfig.h.in). platform/KeloCxxRuntime.h compares it
// with the caller's.
#ifndef KELO_PLATFORM_KELOCXXRUNTIMECONFIG_H_
#define KELO_PLATFORM_KELOCXXRUNTIMECONFIG_H_

// 1: libc++ (LLVM); 0: libstdc++ (GNU).
#define KELO_BUILT_FOR_LIBCXX 1

#endif  // KELO_PLATFORM_KELOCXXRUNTIMECONFIG_H_
