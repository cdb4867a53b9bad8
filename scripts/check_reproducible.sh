#!/usr/bin/env bash
# check_reproducible.sh NAME [CMAKE_ARG...]
#
# Builds and installs the library (RelWithDebInfo, with its debug info) from
# two copies of this tree in folders of different depth, with the same
# toolchain and the given configure arguments, then requires that the two
# install trees are identical byte for byte and that no installed file holds
# the absolute path of the folder it was built in. Works under
# build/repro/NAME; prints one figure line.
source "$(dirname "$0")/lib.sh"
cd "$KELO_ROOT"
name=${1:?usage: check_reproducible.sh NAME [CMAKE_ARG...]}
shift
work=$KELO_ROOT/build/repro/$name
rm -rf "$work"
trees=("$work/a/kelo" "$work/b/deeper/still/kelo")
for tree in "${trees[@]}"; do
  mkdir -p "$tree"
  # The tracked files as they stand in the working tree.
  git ls-files -z | xargs -0 cp --parents -t "$tree"
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DKELO_BUILD_EXAMPLES=OFF "$@" >"$tree.configure.log" 2>&1 ||
    { cat "$tree.configure.log"; exit 1; }
  cmake --build "$tree/build" >"$tree.build.log" 2>&1 || { cat "$tree.build.log"; exit 1; }
  cmake --install "$tree/build" --prefix "$tree/installed" >/dev/null
done

status=0
if ! diff -r "${trees[0]}/installed" "${trees[1]}/installed" >"$work/diff.txt" 2>&1; then
  echo "reproducible ($name): the two install trees differ:"
  cat "$work/diff.txt"
  status=1
fi
files=0
while IFS= read -r -d '' file; do
  files=$((files + 1))
  for tree in "${trees[@]}"; do
    if grep -q -a -F "$tree" "$file"; then
      echo "reproducible ($name): ${file#"$tree"/} holds the build path $tree:"
      strings -a "$file" | grep -F "$tree" | head -n 5
      status=1
    fi
  done
done < <(find "${trees[@]/%//installed}" -type f -print0)
library=$(find "${trees[0]}/installed" -name 'libkelo.so*' -type f | head -n 1)
id=$(readelf -n "$library" 2>/dev/null | sed -n 's/.*Build ID: //p')
if [ "$status" -eq 0 ]; then
  echo "figure (repro): $name: built in two folders, $((files / 2)) installed files identical (libkelo build id ${id:-none}), no build path in any"
fi
exit "$status"
