#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs the
# consumer against it twice: through find_package(kelo CONFIG) and through
# pkg-config.
# Usage: run.sh BUILD_DIR SOURCE_DIR CXX
set -euo pipefail
build=$1 source=$2 cxx=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null

cmake -S "$source/tests/consumer" -B "$scratch/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer"

# Moved after installing, as a packaged tree is: kelo.pc finds it from its own place.
mv "$scratch/prefix" "$scratch/moved"
pcdir=$(dirname "$(find "$scratch/moved" -name kelo.pc)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs kelo)
case "$flags" in *"$scratch/moved/"*) ;; *) echo "kelo.pc does not follow the tree: $flags" >&2; exit 1 ;; esac
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$source/tests/consumer/main.cpp" $flags -o "$scratch/consumer-pc"
"$scratch/consumer-pc"
