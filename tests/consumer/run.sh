#!/usr/bin/env bash
# The install as a module uses it, made and used with the documents' own lines
# (README.md's "Using an install", docs/install.md): the library alone
# through the release preset, and over libc++ in a build folder of its own,
# each installed into a scratch prefix; a folder of the test's own configured
# over each runtime in turn, each time recording the one its flags choose.
# Checks that each install holds exactly the public headers and the record of
# its C++ runtime; compiles a caller of show() and dump() against them in every
# configuration a module may use; requires a caller over the other C++
# runtime to be refused in both directions, by CMake and by pkg-config, with
# the error naming both runtimes; then builds and runs the consumer against
# each install: through find_package(kelo CONFIG), and through pkg-config
# after moving the tree.
# Usage: run.sh SOURCE_DIR CXX
set -euo pipefail
source=$1 cxx=$2
source "$source/scripts/lib.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix libcxx=$scratch/libcxx

# figure TEXT: printed, and written for scripts/test to show.
figure() {
  echo "$1"
  if [ -n "${KELO_FIGURES_FILE:-}" ]; then echo "installed consumer: $1" >>"$KELO_FIGURES_FILE"; fi
}
clangxx=$(command -v clang++-14)

(cd "$source" && PREFIX=$prefix bash -euo pipefail -c "$(doc_snippet install)") >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; echo "the README's install lines failed" >&2; exit 1; }

# recorded FOLDER WANT WHAT: the configure of FOLDER by WHAT recorded WANT (0:
# libstdc++, 1: libc++).
recorded() {
  local record=$1/include/platform/KeloCxxRuntimeConfig.h got
  got=$(sed -n 's/^#define KELO_BUILT_FOR_LIBCXX \([01]\)$/\1/p' "$record")
  [ "$got" = "$2" ] || { echo "configured with $3, $record records \"$got\", not $2" >&2; exit 1; }
}
# configured FOLDER WANT [CMAKE_ARG...]: the configure succeeded and recorded
# WANT.
configured() {
  local folder=$1 want=$2 log=$scratch/configure-${1##*/}.log
  shift 2
  cmake -S "$source" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" \
    >"$log" 2>&1 || { cat "$log" >&2; echo "configure failed: $*" >&2; exit 1; }
  recorded "$folder" "$want" "$*"
}
# not_configured FOLDER WANT [CMAKE_ARG...]: the configure failed, saying WANT.
not_configured() {
  local folder=$1 want=$2 log=$scratch/configure-${1##*/}.log
  shift 2
  if cmake -S "$source" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" \
    >"$log" 2>&1; then
    echo "configured with $*, which must fail" >&2
    exit 1
  fi
  # CMake wraps its messages: compared with the lines joined.
  tr -s ' \n' ' ' <"$log" | grep -qF "$want" ||
    { cat "$log" >&2; echo "configured with $*, the error does not say: $want" >&2; exit 1; }
}

# The libc++ install, made with docs/install.md's lines in the build folder
# they name, which is configured over libstdc++ first with the same compiler,
# as a folder used before may be: the lines must find libc++ afresh, record
# it, and let KELO_USE_LIBCXX follow it.
libcxx_build=$source/build/release-libcxx
rm -rf "$libcxx_build"
configured "$libcxx_build" 0 -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
(cd "$source" && PREFIX=$libcxx bash -euo pipefail -c "$(doc_snippet libcxx-install)") >"$scratch/libcxx-install.log" 2>&1 ||
  { cat "$scratch/libcxx-install.log" >&2; echo "docs/install.md's libc++ install lines failed" >&2; exit 1; }
recorded "$libcxx_build" 1 "docs/install.md's libc++ install lines"
# A folder of the test's own, configured over libc++ and then the other way
# round, back over libstdc++, without KELO_USE_LIBCXX.
over_libcxx=(-DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++)
over_libstdcxx=(-DCMAKE_CXX_FLAGS= -DCMAKE_SHARED_LINKER_FLAGS=)
configured "$scratch/libcxx-build" 1 -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER="$clangxx" "${over_libcxx[@]}"
configured "$scratch/libcxx-build" 0 "${over_libstdcxx[@]}"
# Given, KELO_USE_LIBCXX must agree with the compiler; the error names both.
not_configured "$scratch/libcxx-build" "KELO_USE_LIBCXX is OFF, which says libstdc++, but the C++ compiler ($clangxx -stdlib=libc++) builds over libc++" \
  "${over_libcxx[@]}" -DKELO_USE_LIBCXX=OFF
not_configured "$scratch/libcxx-build" "KELO_USE_LIBCXX is ON, which says libc++, but the C++ compiler ($clangxx) builds over libstdc++" \
  "${over_libstdcxx[@]}" -DKELO_USE_LIBCXX=ON
configured "$scratch/libcxx-build" 0 -DKELO_USE_LIBCXX=
# Another compiler for a folder configured before: CMake drops the flags
# given with it, so the configure stops; the same command then succeeds.
configured "$scratch/changed" 0 -DCMAKE_CXX_COMPILER="$cxx"
changed=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER="$clangxx" "${over_libcxx[@]}")
not_configured "$scratch/changed" "and another is given (-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=$clangxx)" \
  "${changed[@]}"
configured "$scratch/changed" 1 "${changed[@]}"
figure "runtime record: docs/install.md's libc++ install lines recorded libc++ in their folder, configured over libstdc++ before with the same clang; a folder configured over libc++ and back over libstdc++ with $clangxx recorded each; a KELO_USE_LIBCXX against the compiler refused both ways; another compiler for a configured folder stopped, then configured over libc++"

# The installed headers are exactly the include root and the record of the
# C++ runtime generated beside it: every public header, and no private one
# (the log helper, the declarations of the platform calls).
public=$( (cd "$source/include" && find . -type f && echo ./platform/KeloCxxRuntimeConfig.h) | sort)
for tree in "$prefix" "$libcxx"; do
  installed=$(cd "$tree/include/kelo" && find . -type f | sort)
  if [ "$installed" != "$public" ]; then
    echo "installed headers in $tree differ from the include root and the runtime record:" >&2
    diff <(echo "$public") <(echo "$installed") >&2 || true
    exit 1
  fi
done

# A caller that overrides and calls show() and calls dump(), compiled against
# the installed headers in each configuration a module may use: over
# libstdc++ against the default install, over libc++ against the libc++ one.
warnings=(-std=c++17 -Wall -Wextra -Werror)
analysis=(-Wthread-safety -Wthread-safety-beta)
configurations=(
  "g++|$prefix|$cxx"
  "g++ without exceptions|$prefix|$cxx -fno-exceptions"
  "g++ without RTTI|$prefix|$cxx -fno-rtti"
  "g++ without exceptions or RTTI|$prefix|$cxx -fno-exceptions -fno-rtti"
  "clang, libstdc++, thread safety|$prefix|$clangxx ${analysis[*]}"
  "clang, libc++ with its annotations, thread safety|$libcxx|$clangxx -stdlib=libc++ ${analysis[*]} -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS"
  "clang, libc++ without its annotations, thread safety|$libcxx|$clangxx -stdlib=libc++ ${analysis[*]}"
  "clang, libc++ without exceptions or RTTI|$libcxx|$clangxx -stdlib=libc++ -fno-exceptions -fno-rtti"
)
for configuration in "${configurations[@]}"; do
  IFS='|' read -r name tree command <<<"$configuration"
  # shellcheck disable=SC2086
  if ! $command "${warnings[@]}" -I"$tree/include/kelo" -I"$source/tests/consumer" \
    -c "$source/tests/consumer/ShowOverride.cpp" -o "$scratch/show-override.o"; then
    echo "a caller of show() and dump() does not compile: $name" >&2
    exit 1
  fi
done
figure "caller of show() and dump(): compiled in ${#configurations[@]} configurations, over each runtime against its own install"

# The module's project, as the README's CMake lines have it.
cp -r "$source/tests/consumer" "$scratch/module"
while IFS= read -r line; do
  grep -qxF "$line" "$scratch/module/CMakeLists.txt" ||
    { echo "tests/consumer/CMakeLists.txt lacks the README's line: $line" >&2; exit 1; }
done < <(doc_snippet cmake-package)

# What the CMake package gives a project: kelo::kelo alone, whose include
# directories are the install's include root, once.
mkdir -p "$scratch/package"
cat >"$scratch/package/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(kelo_package LANGUAGES CXX)
find_package(kelo CONFIG REQUIRED)
get_directory_property(targets IMPORTED_TARGETS)
get_target_property(includes kelo::kelo INTERFACE_INCLUDE_DIRECTORIES)
file(WRITE ${CMAKE_BINARY_DIR}/package.txt "${targets}\n${includes}\n")
EOF
for tree in "$prefix" "$libcxx"; do
  rm -rf "$scratch/package/build"
  cmake -S "$scratch/package" -B "$scratch/package/build" -DCMAKE_PREFIX_PATH="$tree" \
    >"$scratch/package.log" 2>&1 || { cat "$scratch/package.log" >&2; exit 1; }
  { read -r targets && read -r includes; } <"$scratch/package/build/package.txt"
  if [ "$targets" != kelo::kelo ] || [ "$includes" != "$tree/include/kelo" ]; then
    echo "the CMake package in $tree gives the targets \"$targets\", kelo::kelo's include directories \"$includes\"; want kelo::kelo and $tree/include/kelo once" >&2
    exit 1
  fi
done
figure "CMake package: kelo::kelo alone, its include directories the install's include/kelo once (both installs)"

# refused WHAT LOG BUILT CALLER: the caller's build failed, and said why in
# LOG, naming the runtime libkelo was built for and the caller's.
refused() {
  local want="libkelo was built for $3, but this caller is compiled over $4"
  if ! grep -qF "$want" "$2"; then
    cat "$2" >&2
    echo "$1: not refused with \"$want\"" >&2
    exit 1
  fi
  figure "$1: refused: $(grep -o -m 1 "libkelo was built for.*" "$2" | sed 's/"$//')"
}

# Over libc++ against the default (libstdc++) install, through pkg-config.
# shellcheck disable=SC2046
if "$clangxx" -stdlib=libc++ -std=c++17 -I"$source/tests/consumer" "$source/tests/consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kelo) -o "$scratch/refused" \
  >"$scratch/refused-pc.log" 2>&1; then
  echo "clang over libc++ built against the libstdc++ install" >&2
  exit 1
fi
refused "clang -stdlib=libc++, pkg-config, libstdc++ install" "$scratch/refused-pc.log" "libstdc++ (GNU)" "libc++ (LLVM)"

# Over libstdc++ (g++) against the libc++ install, through the CMake package.
if cmake -S "$scratch/module" -B "$scratch/refused-cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$libcxx" >"$scratch/refused-cmake.log" 2>&1 &&
  cmake --build "$scratch/refused-cmake" >>"$scratch/refused-cmake.log" 2>&1; then
  echo "g++ built against the libc++ install" >&2
  exit 1
fi
refused "g++, CMake package, libc++ install" "$scratch/refused-cmake.log" "libc++ (LLVM)" "libstdc++ (GNU)"

# Each runtime's caller against its own install, through the CMake package.
cmake -S "$scratch/module" -B "$scratch/module/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/module/build" >/dev/null
out=$("$scratch/module/build/consumer")
echo "$out"
# The README's log line, with the consumer's id 9 for its 200: one line that
# the host's diagnostics sink (the installed libtavu_host.so, on standard
# output) received when the consumer ended 9 before a producer came.
logged=$(doc_snippet log-line)
[ "$(wc -l <<<"$logged")" -eq 1 ] || { echo "the README's log line is not one line: $logged" >&2; exit 1; }
grep -qxF "${logged/ destory 200 / destory 9 }" <<<"$out" ||
  { echo "the consumer's diagnostics sink received no line \"${logged/ destory 200 / destory 9 }\" (the README's, for id 9)" >&2; exit 1; }
figure "the README's log line, for id 9: \"${logged/ destory 200 / destory 9 }\" is what the consumer's diagnostics sink received"
cmake -S "$scratch/module" -B "$scratch/module/build-libcxx" -G Ninja -DCMAKE_CXX_COMPILER="$clangxx" \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_PREFIX_PATH="$libcxx" \
  >/dev/null
cmake --build "$scratch/module/build-libcxx" >/dev/null
"$scratch/module/build-libcxx/consumer" | tail -n 1 | sed "s/^/over libc++, libc++ install: /"

# Moved after installing, as a packaged tree is: kelo.pc finds it from its
# own place. Built with the README's pkg-config line.
mv "$prefix" "$scratch/moved"
flags=$(PKG_CONFIG_PATH="$scratch/moved/lib/pkgconfig" pkg-config --cflags --libs kelo)
case "$flags" in *"$scratch/moved/"*) ;; *) echo "kelo.pc does not follow the tree: $flags" >&2; exit 1 ;; esac
(cd "$scratch/module" && PREFIX=$scratch/moved bash -euo pipefail -c "$(doc_snippet pkg-config)")
"$scratch/module/consumer"
figure "the documents' install, CMake and pkg-config lines: the consumer ran over libstdc++ (CMake package, and pkg-config after moving the tree), and over libc++ against the libc++ install"
