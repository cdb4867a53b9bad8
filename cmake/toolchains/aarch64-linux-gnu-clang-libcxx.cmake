# The shape of an Android platform build on 64-bit Arm, short of bionic:
# clang-14 targeting aarch64-linux-gnu, linked with lld, against libc++.
#
# Debian's arm64 libc++ packages cannot be installed beside the amd64 ones
# (both own files under /usr/lib/llvm-14/lib), so scripts/test unpacks them
# into KELO_ARM64_LIBCXX_ROOT and the build takes headers and libraries from
# there. The C library, crt files and libgcc come from the cross toolchain
# that g++-aarch64-linux-gnu brings; liblog from android-liblog:arm64.
# Tests run under qemu-aarch64 without -L, as in the arm64 lane.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELO_ARM64_LIBCXX_ROOT)

if(NOT KELO_ARM64_LIBCXX_ROOT OR NOT EXISTS "${KELO_ARM64_LIBCXX_ROOT}/usr/lib/llvm-14/include/c++/v1")
  message(FATAL_ERROR "KELO_ARM64_LIBCXX_ROOT must hold the unpacked arm64 libc++ packages "
                      "(./scripts/test android unpacks them)")
endif()
set(_libcxx_include "${KELO_ARM64_LIBCXX_ROOT}/usr/lib/llvm-14/include/c++/v1")
set(_libcxx_lib "${KELO_ARM64_LIBCXX_ROOT}/usr/lib/aarch64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${_libcxx_include}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib++ -Wno-unused-command-line-argument -L${_libcxx_lib} -Wl,-rpath,${_libcxx_lib}")
endforeach()
set(CMAKE_CXX_STANDARD_LIBRARIES "-lc++ -lc++abi" CACHE STRING "" FORCE)
