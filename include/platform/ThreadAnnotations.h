// Lock discipline that clang's thread-safety analysis checks (-Wthread-safety).
//
//   std::mutex mu_;
//   std::map<int, int> map_ KELO_GUARDED_BY(mu_);  // read or written only with mu_ held
//   void Step() KELO_REQUIRES(mu_);                 // callers must hold mu_
//   void Run() KELO_EXCLUDES(mu_);                  // takes mu_ itself: callers must not hold it
//   bool TryTake() KELO_TRY_ACQUIRE(true, mu_);      // holds mu_ when it returns true
//   void Peek() KELO_NO_THREAD_SAFETY_ANALYSIS;     // on a definition: not checked, say why
//
// The analysis needs a mutex type that is declared a capability. libc++
// declares std::mutex and std::lock_guard so when the build defines
// _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS, its documented opt-in (the Android
// platform build defines it for every C++ module); there, under a compiler
// that has the attributes, the macros expand to them. Everywhere else (g++, or
// clang over libstdc++, whose std::mutex carries no annotation) they expand to
// nothing, so a caller's build never sees an attribute it cannot check. The
// attributes change neither code nor symbols, and no public call of the
// library carries a requirement that a caller could not meet.
#ifndef KELO_PLATFORM_THREADANNOTATIONS_H_
#define KELO_PLATFORM_THREADANNOTATIONS_H_

#include <mutex>  // defines _LIBCPP_VERSION under libc++

#if defined(__has_attribute)
#define KELO_HAS_ATTRIBUTE(x) __has_attribute(x)
#else
#define KELO_HAS_ATTRIBUTE(x) 0
#endif

#if defined(_LIBCPP_VERSION) && defined(_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS) &&    \
    KELO_HAS_ATTRIBUTE(guarded_by) && KELO_HAS_ATTRIBUTE(requires_capability) &&        \
    KELO_HAS_ATTRIBUTE(locks_excluded) && KELO_HAS_ATTRIBUTE(try_acquire_capability) && \
    KELO_HAS_ATTRIBUTE(no_thread_safety_analysis)
#define KELO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELO_THREAD_ANNOTATION(x)
#endif

#define KELO_GUARDED_BY(x) KELO_THREAD_ANNOTATION(guarded_by(x))
#define KELO_REQUIRES(...) KELO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KELO_EXCLUDES(...) KELO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KELO_TRY_ACQUIRE(...) KELO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KELO_NO_THREAD_SAFETY_ANALYSIS KELO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KELO_PLATFORM_THREADANNOTATIONS_H_
