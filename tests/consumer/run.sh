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

pcdir=$(dirname "$(find "$scratch/prefix" -name kelo.pc)")
sed -i "s|^prefix=.*|prefix=$scratch/prefix|" "$pcdir/kelo.pc"
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs kelo)
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$source/tests/consumer/main.cpp" $flags -o "$scratch/consumer-pc"
"$scratch/consumer-pc"
