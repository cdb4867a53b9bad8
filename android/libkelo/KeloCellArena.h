// The bytes of a sync point's arena for the parts of its promise, private to
// libkelo (platform/Utils/PromiseCell.cpp), in a platform tree, which builds
// every module over libc++: Android.bp's libkelo alone includes this folder
// (local_include_dirs). A CMake build measures its own (cmake/CellArenaProbe.cmake);
// the lint lane holds this record against what the libc++ build measures.
#ifndef KELO_CELL_ARENA_H_
#define KELO_CELL_ARENA_H_

#define KELO_CELL_ARENA_BYTES 168

#endif  // KELO_CELL_ARENA_H_
