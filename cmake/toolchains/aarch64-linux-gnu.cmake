# Cross-build for aarch64 Linux with Debian's g++-aarch64-linux-gnu against the
# multiarch arm64 packages (android-liblog:arm64, libgtest-dev:arm64, ...).
# Tests run under qemu-aarch64 without -L, so the multiarch libc's own loader
# (/lib/ld-linux-aarch64.so.1) is used: pointing -L at the cross toolchain's
# sysroot mixes its loader with the multiarch libc and threads hang.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
