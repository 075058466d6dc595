#!/usr/bin/env bash
# The release: the 32-bit and 64-bit programs built in release trees of their
# own (build/release-win32, build/release-win64: optimised, stripped, no
# tests), checked to carry no build folder and no build time, and zipped:
#
#   dist/export-lister-VERSION-win32.zip   export-lister-drop.exe, export-lister.exe,
#   dist/export-lister-VERSION-win64.zip   list-exports.exe and README.md
#   dist/SHA256SUMS                        verify with: cd dist && sha256sum -c SHA256SUMS
#
# VERSION is the CMake project's version.
#
#   bash scripts/release.sh           the release, in dist/
#   bash scripts/release.sh --check   builds this tree twice, from copies in two
#                                     temporary folders, and fails unless both
#                                     give the same bytes; leaves dist/ alone
set -euo pipefail
cd "$(dirname "$0")/.."

programs=(shell/export-lister-drop.exe shell/export-lister.exe tools/list-exports.exe)

release() {
  local jobs arch tree version
  jobs=$(nproc)
  rm -rf dist
  mkdir dist
  for arch in win32 win64; do
    tree=build/release-$arch
    echo "== release: $arch in $tree" >&2
    cmake --preset "release-$arch" >/dev/null
    cmake --build --preset "release-$arch" -j "$jobs" --target export-lister-drop export-lister list-exports
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
    python3 scripts/release.py zip "dist/export-lister-$version-$arch.zip" "export-lister-$version-$arch" \
      --forbid "$PWD" "${programs[@]/#/$tree/}" README.md
  done
  (cd dist && sha256sum -- *.zip >SHA256SUMS)
  python3 scripts/release.py describe dist/*.zip >&2
  cat dist/SHA256SUMS >&2
}

# The tree as it is now (committed or not; ignored files left out), copied.
copy_tree() {
  local to=$1
  mkdir -p "$to"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$to"
  else
    tar --exclude=./build --exclude=./dist -cf - . | tar -xf - -C "$to"
  fi
}

check() {
  local one two
  check_work=$(mktemp -d "${TMPDIR:-/tmp}/export-lister-release.XXXXXX")
  trap 'rm -rf "$check_work"' EXIT
  # Two folders of different names and depths.
  one=$check_work/a/export-lister
  two=$check_work/second-place/deeper/tree
  for dir in "$one" "$two"; do
    copy_tree "$dir"
    echo "== release --check: building in $dir" >&2
    (cd "$dir" && bash scripts/release.sh)
  done
  if ! diff -r "$one/dist" "$two/dist" >&2; then
    echo "release --check: two builds of the same tree differ" >&2
    exit 1
  fi
  (cd "$one/dist" && sha256sum --quiet -c SHA256SUMS)
  echo "release --check: both builds give the same files:" >&2
  (cd "$one/dist" && ls -l -- * && cat SHA256SUMS) >&2
}

case "${1:-}" in
  "") release ;;
  --check) check ;;
  *) echo "usage: bash scripts/release.sh [--check]" >&2; exit 2 ;;
esac
