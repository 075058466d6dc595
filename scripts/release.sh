#!/usr/bin/env bash
# The release: the 32-bit and 64-bit programs built in release trees of their
# own (build/release-win32, build/release-win64: optimised, stripped, no
# tests, mingw-w64's win32 thread model), and list-exports for Linux in
# build/release-linux, each configured from nothing every time, checked to
# carry no build folder and no build time, packed, and put through the
# release gate:
#
#   dist/export-lister-VERSION-win32.zip   export-lister-drop.exe, export-lister.exe,
#   dist/export-lister-VERSION-win64.zip   list-exports.exe, LICENSE.txt, README.txt,
#                                          THIRD-PARTY-NOTICES.txt
#   dist/export-lister-VERSION-linux-x86_64-glibc2.36.tar.gz
#                                          bin/list-exports, its manual page and licence
#                                          (what cmake --install puts under a prefix),
#                                          a README and the third-party notices
#   dist/SHA256SUMS                        verify with: cd dist && sha256sum -c SHA256SUMS
#
# VERSION is the CMake project's version; the zips' entries are dated from
# the last commit (SOURCE_DATE_EPOCH, when not given). The gate
# (scripts/release.py gate and run) checks each program in the zips, the
# release tree's flags, and runs the zipped programs under Wine against the
# test trees' (build/host, build/win32, build/win64: the targets it needs are
# built when missing).
#
#   bash scripts/release.sh [--source-url URL]
#       the release, in dist/, of the commit checked out; refused when the
#       tree has changes not committed. README.txt names the commit, the tag
#       v<VERSION> when it names the commit, and URL as where the source lives
#       (without it, README.txt says that no address was set).
#   bash scripts/release.sh --check [--source-url URL]
#       builds this tree as it is (changes not committed marked: the commit
#       -dirty) twice, from copies in two temporary folders, fails unless both
#       give the same bytes, and runs the gate on them; leaves dist/ alone
set -Eeuo pipefail
cd "$(dirname "$0")/.."
# A step that fails says so: which command, where, with what exit code (a
# failing step that printed nothing, as a copy or a check can, otherwise
# ended the release with exit 1 and no word).
trap 'status=$?; echo "release: failed (exit $status) in ${FUNCNAME[0]:-main}, line $LINENO: $BASH_COMMAND" >&2' ERR
# Python leaves no __pycache__ in the checkout.
export PYTHONDONTWRITEBYTECODE=1
bash scripts/bootstrap.sh release
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
fi
export SOURCE_DATE_EPOCH

programs=(shell/export-lister-drop.exe shell/export-lister.exe tools/list-exports.exe)

# The zips and their static checks; no Wine.
build_zips() {
  local jobs arch tree version zip
  jobs=$(nproc)
  rm -rf dist
  mkdir dist
  for arch in win32 win64; do
    tree=build/release-$arch
    echo "== release: $arch in $tree" >&2
    # --fresh: a configure that once failed (a compiler missing) leaves empty
    # Release flags in the cache, and every later build would be unoptimised.
    cmake --preset "release-$arch" --fresh -DEXPORT_LISTER_COMMIT="${EXPORT_LISTER_COMMIT:-}" \
      -DEXPORT_LISTER_TAG="${EXPORT_LISTER_TAG:-}" -DEXPORT_LISTER_SOURCE_URL="$EXPORT_LISTER_SOURCE_URL" >/dev/null
    cmake --build --preset "release-$arch" -j "$jobs" --target export-lister-drop export-lister list-exports
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
    zip=dist/export-lister-$version-$arch.zip
    python3 scripts/release.py zip "$zip" "export-lister-$version-$arch" "$tree" \
      --forbid "$PWD" "${programs[@]/#/$tree/}"
    python3 scripts/release.py gate "$zip" "$tree" >&2
  done
  build_linux "$jobs"
  (cd dist && sha256sum -- *.zip *.tar.gz >SHA256SUMS)
  python3 scripts/release.py describe dist/*.zip dist/*.tar.gz >&2
  cat dist/SHA256SUMS >&2
}

# list-exports for Linux x86_64, installed under a prefix as cmake --install
# puts it, packed in a tar.gz.
build_linux() {
  local jobs=$1 tree=build/release-linux version folder
  echo "== release: linux-x86_64 in $tree" >&2
  cmake --preset release-linux --fresh -DEXPORT_LISTER_COMMIT="${EXPORT_LISTER_COMMIT:-}" >/dev/null
  cmake --build --preset release-linux -j "$jobs" --target list-exports
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
  folder=$(python3 scripts/release.py linux-folder "$version")
  rm -rf "$tree/stage"
  cmake --install "$tree" --prefix "$tree/stage" >/dev/null
  python3 scripts/release.py linux-docs "$tree/stage" "$tree"
  python3 scripts/release.py tar "dist/$folder.tar.gz" "$folder" "$tree/stage"
  python3 scripts/release.py gate-linux "dist/$folder.tar.gz" "$tree" --forbid "$PWD" >&2
}

# The zipped programs under Wine, against this checkout's test trees.
run_gate() {
  local dist=$1 jobs arch zip
  jobs=$(nproc)
  echo "== release gate: the zipped programs under Wine" >&2
  cmake --preset host -DBUILD_TESTING=ON >/dev/null
  cmake --build --preset host -j "$jobs" --target list-exports write_image
  for arch in win32 win64; do
    [ -f "build/$arch/CMakeCache.txt" ] || cmake --preset "$arch" -DBUILD_TESTING=ON >/dev/null
    cmake --build --preset "$arch" -j "$jobs" --target list-exports e2e_probe
  done
  source scripts/wine-env.sh
  trap wine_env_teardown EXIT
  wine_display_start "$PWD/build/display"
  for arch in win32 win64; do
    wine_env_setup "$PWD/build/$arch" display "$arch"
    for zip in "$dist"/export-lister-*-"$arch".zip; do
      python3 scripts/release.py run "$zip" "$PWD/build/$arch" "$PWD/build/host/tools/list-exports" \
        "$PWD/build/$arch/tests/e2e/e2e_probe.exe" "$PWD/build/host/tests/host/write_image" >&2
    done
  done
  wine_env_teardown
  trap - EXIT
}

# The tree as it is now (committed or not; ignored files left out), copied.
copy_tree() {
  local to=$1
  mkdir -p "$to"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Files deleted but not yet committed are listed and gone: skipped, and
    # only that warning of tar's is kept quiet.
    git ls-files -z --cached --others --exclude-standard |
      tar --null -T - --ignore-failed-read --warning=no-failed-read -cf - | tar -xf - -C "$to"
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
    (cd "$dir" && bash scripts/release.sh --zips-only)
  done
  if ! diff -r "$one/dist" "$two/dist" >&2; then
    echo "release --check: two builds of the same tree differ" >&2
    exit 1
  fi
  (cd "$one/dist" && sha256sum --quiet -c SHA256SUMS)
  echo "release --check: both builds give the same files:" >&2
  (cd "$one/dist" && ls -l -- * && cat SHA256SUMS) >&2
  run_gate "$one/dist"
  rm -rf "$check_work"
  trap - EXIT
}

# What README.txt says of the source: the commit checked out, -dirty when
# the tree has changes not committed (untracked files that are not ignored
# count), and the tag of this version when it names that commit. Exported, so
# that the copies --check builds, which are no git checkouts, say the same.
describe_source() {
  local sha version
  EXPORT_LISTER_COMMIT="" EXPORT_LISTER_TAG=""
  if sha=$(git rev-parse --verify -q HEAD 2>/dev/null); then
    EXPORT_LISTER_COMMIT=$sha
    if [ -n "$(git status --porcelain --untracked-files=normal)" ]; then
      EXPORT_LISTER_COMMIT=$sha-dirty
    else
      version=$(sed -n 's/^project(export_lister VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
      EXPORT_LISTER_TAG=$(git tag --points-at HEAD --list "v$version")
    fi
  fi
  export EXPORT_LISTER_COMMIT EXPORT_LISTER_TAG
}

usage() {
  echo "usage: bash scripts/release.sh [--check] [--source-url URL]" >&2
  exit 2
}
mode=release
export EXPORT_LISTER_SOURCE_URL=${EXPORT_LISTER_SOURCE_URL:-}
while [ $# -gt 0 ]; do
  case $1 in
    --check | --zips-only) mode=$1 ;;
    --source-url) [ $# -ge 2 ] || usage; EXPORT_LISTER_SOURCE_URL=$2; shift ;;
    --source-url=*) EXPORT_LISTER_SOURCE_URL=${1#--source-url=} ;;
    *) usage ;;
  esac
  shift
done
case $mode in
  release)
    describe_source
    if [[ $EXPORT_LISTER_COMMIT == *-dirty ]]; then
      echo "release: the tree has changes not committed (git status); a release is of a commit." >&2
      echo "release: commit them, or try the build with: bash scripts/release.sh --check" >&2
      exit 1
    fi
    build_zips
    run_gate dist
    ;;
  # The copies --check builds: what the source is was told by the caller.
  --zips-only) build_zips ;;
  --check) describe_source; check ;;
esac
