# Shared by the scripts in this folder: installs what a fresh Debian machine lacks.
set -euo pipefail

KELO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# kelo_need PACKAGE... : installs the Debian packages that are missing.
kelo_need() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  kelo_apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# kelo_apt_update: refreshes apt's package lists once per run (as root).
kelo_apt_update() {
  [ -n "${KELO_APT_UPDATED:-}" ] && return 0
  [ "$(id -u)" -eq 0 ] || return 0
  apt-get update -q >/dev/null
  export KELO_APT_UPDATED=1
}

KELO_BASE_PACKAGES=(cmake ninja-build g++ pkg-config android-liblog-dev libgtest-dev libgmock-dev
  libbenchmark-dev)

# kelo_add_architecture ARCH: lets apt-get install ARCH's multiarch packages.
kelo_add_architecture() {
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "run: sudo dpkg --add-architecture $1 && sudo apt-get update" >&2
    exit 1
  fi
  dpkg --add-architecture "$1"
  unset KELO_APT_UPDATED
}

# The NDK: $ANDROID_NDK_ROOT, then $ANDROID_NDK_HOME, then the newest NDK
# where Android Studio keeps them. Prints its path; fails when none is found.
find_ndk() {
  local candidate
  for candidate in "${ANDROID_NDK_ROOT:-}" "${ANDROID_NDK_HOME:-}"; do
    if [ -n "$candidate" ] && [ -f "$candidate/build/cmake/android.toolchain.cmake" ]; then
      echo "$candidate"
      return 0
    fi
  done
  candidate=$(ls -d "$HOME"/Android/Sdk/ndk/*/build/cmake/android.toolchain.cmake 2>/dev/null |
    sort -V | tail -n 1)
  [ -n "$candidate" ] || return 1
  echo "${candidate%/build/cmake/android.toolchain.cmake}"
}

# The Android system root that qemu-aarch64 runs the tests on (-L): bionic's
# system/bin/linker64 and system/lib64 with libc, libm, libdl, liblog (and
# the libc++.so it needs) and the NDK's libc++_shared.so (docs/platform.md).
KELO_ANDROID_RUNTIME=${KELO_ANDROID_RUNTIME:-$HOME/Android/runtime/android28-arm64}

# kelo_tree_files [ROOT]: prints the files of the source tree at ROOT
# (default KELO_ROOT), relative to it and sorted, one a line, found without
# git so that a tree unpacked from an archive has them too: every file but
# the version control's and what .gitignore leaves out (build folders, out/,
# editor swap files). Fails, saying so, when it finds none.
kelo_tree_files() {
  local root=${1:-$KELO_ROOT} files
  files=$(cd "$root" && find . \( -name .git -o -type d -name 'build*' -o -path ./out \) -prune -o \
    -type f ! -name '*.swp' -printf '%P\n' | LC_ALL=C sort)
  [ -n "$files" ] || { echo "no source file found under $root" >&2; return 1; }
  printf '%s\n' "$files"
}

# The documents whose snippets the checks run: the README, and the install
# guide it leads to. A snippet name is used once among them all
# (scripts/check_snippets.py).
KELO_SNIPPET_DOCS=(README.md docs/install.md)

# doc_snippet NAME: prints the fenced block that follows the line
# "<!-- snippet: NAME -->" in KELO_SNIPPET_DOCS, so that the checks run the
# documents' own lines.
doc_snippet() {
  local text
  text=$(cd "$KELO_ROOT" && awk -v marker="<!-- snippet: $1 -->" '
    FNR == 1 { armed = 0; inside = 0 }
    $0 == marker { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "${KELO_SNIPPET_DOCS[@]}")
  [ -n "$text" ] || { echo "no snippet $1 in ${KELO_SNIPPET_DOCS[*]}" >&2; return 1; }
  printf '%s\n' "$text"
}
