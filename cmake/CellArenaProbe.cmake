# kelo_probe_cell_arena(OUT_VAR): the bytes a sync point's arena needs for the
# parts of a promise that the C++ runtime allocates through the cell's
# allocator (the handles' control block, the promise's shared state and
# whatever the runtime keeps beside it), each taken at pointer alignment.
#
# platform/Utils/PromiseCell.cpp is compiled, never run, with
# KELO_CELL_ARENA_PROBE, for this build's target (a cross build too): every
# part type its allocator is instantiated for leaves "KELO_CELL_PART[<bytes>]"
# in the object file, which is read here.
function(kelo_probe_cell_arena out_var)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(probe_dir ${PROJECT_BINARY_DIR}/cell-arena-probe)
  set(archive ${probe_dir}/probe${CMAKE_STATIC_LIBRARY_SUFFIX})
  file(REMOVE ${archive})
  # Without debug information, which could repeat a record's text.
  try_compile(kelo_probe_compiled ${probe_dir}/build
    SOURCES ${PROJECT_SOURCE_DIR}/platform/Utils/PromiseCell.cpp
    COMPILE_DEFINITIONS -DKELO_CELL_ARENA_PROBE -g0 -O0
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR};${PROJECT_SOURCE_DIR}/include;${KELO_GENERATED_INCLUDE_DIR}"
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    OUTPUT_VARIABLE probe_log
    COPY_FILE ${archive})
  if(NOT kelo_probe_compiled)
    message(FATAL_ERROR "The cell arena's probe (platform/Utils/PromiseCell.cpp with KELO_CELL_ARENA_PROBE) "
                        "did not compile:\n${probe_log}")
  endif()
  file(STRINGS ${archive} records REGEX "KELO_CELL_PART\\[[0-9]+\\]")
  if(NOT records)
    message(FATAL_ERROR "The cell arena's probe left no part sizes in ${archive}")
  endif()
  set(bytes 0)
  foreach(record IN LISTS records)
    string(REGEX MATCH "KELO_CELL_PART\\[0*([0-9]*)\\]" part "${record}")
    set(part "${CMAKE_MATCH_1}")
    if(part STREQUAL "")
      set(part 0)
    endif()
    math(EXPR bytes "${bytes} + ${part}")
  endforeach()
  list(LENGTH records parts)
  set(${out_var} ${bytes} PARENT_SCOPE)
  set(${out_var}_PARTS ${parts} PARENT_SCOPE)
endfunction()
