// Refuses, at compile time, a caller built over another C++ runtime than the
// one libkelo.so was built for (libc++ or libstdc++). The exported classes
// hold and hand out standard-library types (std::mutex, std::shared_future,
// std::string), whose layout and mangled names differ between the two: such
// a caller would link without a word and corrupt the registry's lock at its
// first call, or fail to link on an undefined symbol that gives no hint of
// the cause. Every public header that declares the library's classes includes
// this one (through KeloExport.h); ThreadAnnotations.h, which declares none,
// does not.
//
// The runtime libkelo.so was built for is recorded beside the public headers,
// in platform/KeloCxxRuntimeConfig.h: a CMake build generates it when it is
// configured and installs it with them; in a platform tree, which builds
// every module over libc++, Android.bp's libkelo_headers exports the one in
// android/include.
#ifndef KELO_PLATFORM_KELOCXXRUNTIME_H_
#define KELO_PLATFORM_KELOCXXRUNTIME_H_

#include <cstddef>  // defines _LIBCPP_VERSION under libc++

#include "platform/KeloCxxRuntimeConfig.h"

// clang-format off
#if KELO_BUILT_FOR_LIBCXX && !defined(_LIBCPP_VERSION)
#error "libkelo was built for libc++ (LLVM), but this caller is compiled over libstdc++ (GNU): compile it with -stdlib=libc++, or use a libkelo built for libstdc++"
#elif !KELO_BUILT_FOR_LIBCXX && defined(_LIBCPP_VERSION)
#error "libkelo was built for libstdc++ (GNU), but this caller is compiled over libc++ (LLVM): compile it over libstdc++, or use a libkelo built for libc++"
#endif
// clang-format on

#endif  // KELO_PLATFORM_KELOCXXRUNTIME_H_
