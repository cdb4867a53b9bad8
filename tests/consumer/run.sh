#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, checks that it holds exactly
# the public headers, compiles a caller of show() and dump() against them in
# every configuration a module may use, then builds and runs the consumer
# against it twice: through find_package(kelo CONFIG) and through pkg-config.
# Usage: run.sh BUILD_DIR SOURCE_DIR CXX
set -euo pipefail
build=$1 source=$2 cxx=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null

# The installed headers are exactly the include root: every public header, and
# no private one (the log helper, the declarations of the platform calls).
installed=$(cd "$scratch/prefix/include/kelo" && find . -type f | sort)
public=$(cd "$source/include" && find . -type f | sort)
if [ "$installed" != "$public" ]; then
  echo "installed headers differ from the include root:" >&2
  diff <(echo "$public") <(echo "$installed") >&2 || true
  exit 1
fi

# A caller that overrides and calls show() and calls dump(), compiled against
# the installed headers in each configuration a module may use.
clangxx=$(command -v clang++-14)
includes=(-I"$scratch/prefix/include/kelo" -I"$source/tests/consumer")
warnings=(-std=c++17 -Wall -Wextra -Werror)
analysis=(-Wthread-safety -Wthread-safety-beta)
configurations=(
  "g++|$cxx"
  "g++ without exceptions|$cxx -fno-exceptions"
  "g++ without RTTI|$cxx -fno-rtti"
  "g++ without exceptions or RTTI|$cxx -fno-exceptions -fno-rtti"
  "clang, libstdc++, thread safety|$clangxx ${analysis[*]}"
  "clang, libc++ with its annotations, thread safety|$clangxx -stdlib=libc++ ${analysis[*]} -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS"
  "clang, libc++ without its annotations, thread safety|$clangxx -stdlib=libc++ ${analysis[*]}"
  "clang, libc++ without exceptions or RTTI|$clangxx -stdlib=libc++ -fno-exceptions -fno-rtti"
)
for configuration in "${configurations[@]}"; do
  name=${configuration%%|*}
  # shellcheck disable=SC2086
  if ! ${configuration#*|} "${warnings[@]}" "${includes[@]}" -c "$source/tests/consumer/ShowOverride.cpp" \
    -o "$scratch/show-override.o"; then
    echo "a caller of show() and dump() does not compile: $name" >&2
    exit 1
  fi
done
echo "caller of show() and dump(): compiled in ${#configurations[@]} configurations"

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
