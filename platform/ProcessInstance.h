// ProcessInstance<T, AtExit>(): the process's one instance of T, for the
// library's singletons.
//
// Built on the first call (thread-safe one-time initialisation) and never
// destroyed: threads may still call into it while the process exits, even
// after every exit handler has run, and must not find a destroyed object.
// Instead, AtExit(instance) runs at exit, registered when the instance is
// built, as a function-local static's destructor would be; it lets go of what
// the instance holds and leaves it working. Private to the library.
#ifndef KELO_PLATFORM_PROCESSINSTANCE_H_
#define KELO_PLATFORM_PROCESSINSTANCE_H_

#include <cstdlib>
#include <new>

namespace kelo {
namespace internal {

template <typename T, void (*AtExit)(T&)>
T& ProcessInstance() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const instance = [] {
    T* made = new (&storage) T;
    // Should registering fail (no memory), what the instance holds simply
    // stays until the process ends.
    (void)std::atexit([] { AtExit(ProcessInstance<T, AtExit>()); });
    return made;
  }();
  return *instance;
}

}  // namespace internal
}  // namespace kelo

#endif  // KELO_PLATFORM_PROCESSINSTANCE_H_
