#!/usr/bin/env bash
# check_reproducible.sh NAME [CMAKE_ARG...]
#
# Builds and installs the library (RelWithDebInfo, with its debug info) from
# two copies of this tree in folders of different depth, with the same
# toolchain and the given configure arguments, then requires that the two
# install trees are identical byte for byte and that no installed file holds
# the absolute path of the folder it was built in. Before it builds, the
# judgement is shown two pairs of install trees it must reject: two that
# differ in one byte, and two identical ones whose file holds a build path.
# Works under build/repro/NAME; prints one figure line for each.
source "$(dirname "$0")/lib.sh"
cd "$KELO_ROOT"
name=${1:?usage: check_reproducible.sh NAME [CMAKE_ARG...]}
shift
work=$KELO_ROOT/build/repro/$name
rm -rf "$work"

# judge: the install trees under "${trees[@]}" (TREE/installed) are identical
# and no file in them holds the path of either TREE. Prints what is wrong and
# fails; prints the number of installed files compared on success.
judge() {
  local status=0 tree file files=0 diff=$work/diff.txt
  for tree in "${trees[@]}"; do
    [ -n "$(find "$tree/installed" -type f -print -quit 2>/dev/null)" ] ||
      { echo "reproducible ($name): no installed file under $tree/installed"; status=1; }
  done
  if ! diff -r "${trees[0]}/installed" "${trees[1]}/installed" >"$diff" 2>&1; then
    echo "reproducible ($name): the two install trees differ:"
    cat "$diff"
    status=1
  fi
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
  [ "$status" -eq 0 ] && echo "$((files / 2))"
  return "$status"
}

# probe CASE WANT: the judgement of the install trees just laid out under
# $work/probe must fail, saying WANT.
probe() {
  local out
  if out=$(judge); then
    echo "reproducible ($name): the check passed $1"
    return 1
  fi
  grep -q -F "$2" <<<"$out" || { echo "reproducible ($name): for $1 the check said:"; echo "$out"; return 1; }
  sed "s|^reproducible ($name): ||; s|$work/||g" <<<"$out" | head -n 2 | paste -s -d ' '
}

trees=("$work/probe/a/kelo" "$work/probe/b/deeper/kelo")
for tree in "${trees[@]}"; do mkdir -p "$tree/installed/lib" && echo same >"$tree/installed/lib/same.txt"; done
echo 1 >"${trees[0]}/installed/lib/one.txt"
echo 2 >"${trees[1]}/installed/lib/one.txt"
differ=$(probe "two install trees that differ in one byte" "the two install trees differ") || { echo "$differ"; exit 1; }
for tree in "${trees[@]}"; do echo "built in ${trees[1]}" >"$tree/installed/lib/one.txt"; done
path=$(probe "an installed file that holds its build path" "lib/one.txt holds the build path") || { echo "$path"; exit 1; }
echo "figure (repro): $name: the check rejects two install trees that differ ($differ) and an installed file holding a build path ($path)"

# The tree's files as they stand, found without git (an archive has none);
# none found is an error.
sources=$(kelo_tree_files) || exit 1
trees=("$work/a/kelo" "$work/b/deeper/still/kelo")
for tree in "${trees[@]}"; do
  mkdir -p "$tree"
  xargs -d '\n' cp --parents -t "$tree" <<<"$sources"
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DKELO_BUILD_EXAMPLES=OFF "$@" >"$tree.configure.log" 2>&1 ||
    { cat "$tree.configure.log"; exit 1; }
  cmake --build "$tree/build" >"$tree.build.log" 2>&1 || { cat "$tree.build.log"; exit 1; }
  cmake --install "$tree/build" --prefix "$tree/installed" >/dev/null
done

files=$(judge) || { echo "$files"; exit 1; }
library=$(find "${trees[0]}/installed" -name 'libkelo.so*' -type f | head -n 1)
id=$(readelf -n "$library" 2>/dev/null | sed -n 's/.*Build ID: //p')
echo "figure (repro): $name: built in two folders from $(wc -l <<<"$sources") source files, $files installed files identical (libkelo build id ${id:-none}), no build path in any"
