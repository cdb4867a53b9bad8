// KELO_EXPORT marks the classes that libkelo.so exports. The library is built
// with hidden visibility, so everything without it stays internal.
#ifndef KELO_PLATFORM_KELOEXPORT_H_
#define KELO_PLATFORM_KELOEXPORT_H_

// A caller over the other C++ runtime is refused here.
#include "platform/KeloCxxRuntime.h"

#define KELO_EXPORT __attribute__((visibility("default")))

#endif  // KELO_PLATFORM_KELOEXPORT_H_
