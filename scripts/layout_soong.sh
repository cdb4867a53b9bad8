#!/usr/bin/env bash
# layout_soong.sh SOONG BLUEPRINT GOLANG_PROTOBUF GO_CMP [OUT]
#
# Lays out Soong and Blueprint of Android 13 for the lint lane's analysis of
# Android.bp, from four checkouts (docs/platform.md says which):
#   SOONG            build/soong: AOSP's platform/build/soong at an
#                    android-13.0.0_rNN tag, or LineageOS's android_build_soong,
#                    branch lineage-20.0
#   BLUEPRINT        build/blueprint: AOSP's platform/build/blueprint, the
#                    same Android 13 tag
#   GOLANG_PROTOBUF  external/golang-protobuf, and GO_CMP external/go-cmp:
#                    AOSP's platform/external/golang-protobuf and
#                    platform/external/go-cmp, the same tag; Soong's go.mod
#                    replaces two modules with them
# OUT (default $KELO_SOONG_ROOT, else $HOME/Android/soong-13) must not exist
# yet. Each checkout is copied without its .git folder to the place it has in
# a platform tree, since Soong's go.mod names the others relative to itself
# (../blueprint, ../../external/...). Then Soong's package cc and everything
# it needs is compiled once with the local Go (1.19, Debian bookworm's
# golang-go), offline, into OUT/gocache, as the lane later runs it. Writes
# OUT/files.txt (the files laid out) and OUT/check.log (that compile's
# output); changes nothing in the checkouts.
source "$(dirname "$0")/lib.sh"
[ $# -ge 4 ] && [ $# -le 5 ] || {
  sed -n '2p' "$0" | sed 's/^# /usage: /' >&2
  exit 2
}
out=${5:-${KELO_SOONG_ROOT:-$HOME/Android/soong-13}}
[ ! -e "$out" ] || { echo "$out exists already: remove it first, or name another OUT" >&2; exit 1; }
kelo_need golang-go

# place CHECKOUT PATH MODULE: copies CHECKOUT to OUT/PATH, which must be the
# Go module MODULE (the first line of its go.mod).
place() {
  local from=$1 to=$out/$2 module
  module=$(sed -n '1s/^module //p' "$from/go.mod" 2>/dev/null)
  [ "$module" = "$3" ] || { echo "$from: not $2 (its go.mod is of module \"$module\", not \"$3\")" >&2; return 1; }
  mkdir -p "$to"
  tar -C "$from" --exclude=./.git -cf - . | tar -C "$to" -xf -
}

place "$1" build/soong android/soong
place "$2" build/blueprint github.com/google/blueprint
place "$3" external/golang-protobuf google.golang.org/protobuf
place "$4" external/go-cmp github.com/google/go-cmp
[ -f "$out/build/soong/cc/testing.go" ] || { echo "$1: no cc/testing.go, not Soong's tree" >&2; exit 1; }
(cd "$out" && find build external -type f | LC_ALL=C sort) >"$out/files.txt"

echo "compiling Soong's package cc with $(go version) ..."
if ! (cd "$out/build/soong" && GOPROXY=off GOSUMDB=off GOFLAGS=-mod=mod GOWORK=off GOTOOLCHAIN=local \
  GOPATH=$out/gopath GOCACHE=$out/gocache go test -vet=off -count=1 -run '^$' ./cc/) >"$out/check.log" 2>&1; then
  cat "$out/check.log"
  echo "Soong's package cc does not compile here: $out is left as it is for a look" >&2
  exit 1
fi
cat "$out/check.log"
echo "laid out $(wc -l <"$out/files.txt") files under $out; the lint lane finds them there$([ "$out" = "${KELO_SOONG_ROOT:-$HOME/Android/soong-13}" ] || echo " with KELO_SOONG_ROOT=$out")"
