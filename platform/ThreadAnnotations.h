// Lock discipline that clang's thread-safety analysis checks (-Wthread-safety).
//
//   std::mutex mu_;
//   std::map<int, int> map_ KELO_GUARDED_BY(mu_);  // read or written only with mu_ held
//   void Step() KELO_REQUIRES(mu_);                 // callers must hold mu_
//   void Run() KELO_EXCLUDES(mu_);                  // takes mu_ itself: callers must not hold it
//
// The analysis needs a mutex type that is declared a capability. libc++
// declares std::mutex and std::lock_guard so when the build defines
// _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS; there the macros expand to clang's
// attributes. Everywhere else (g++, or clang over libstdc++, whose std::mutex
// carries no annotation) they expand to nothing, so a caller's build never
// sees an attribute it cannot check. The attributes change neither code nor
// symbols.
#ifndef KELO_PLATFORM_THREADANNOTATIONS_H_
#define KELO_PLATFORM_THREADANNOTATIONS_H_

#include <mutex>  // defines _LIBCPP_HAS_THREAD_SAFETY_ANNOTATIONS under libc++

#if defined(__clang__) && defined(_LIBCPP_HAS_THREAD_SAFETY_ANNOTATIONS)
#define KELO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELO_THREAD_ANNOTATION(x)
#endif

#define KELO_GUARDED_BY(x) KELO_THREAD_ANNOTATION(guarded_by(x))
#define KELO_REQUIRES(...) KELO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KELO_EXCLUDES(...) KELO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

#endif  // KELO_PLATFORM_THREADANNOTATIONS_H_
