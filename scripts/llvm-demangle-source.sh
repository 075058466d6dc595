#!/usr/bin/env bash
# The source of LLVM's demangler, for the Windows builds of list-exports: the
# Linux twin links Debian's libLLVMDemangle.a (llvm-14-dev), and the Windows
# twins compile the same files from the same Debian source package, so every
# twin demangles with the same code. Nothing of it is copied into the tree.
#
#   llvm-demangle-source.sh fetch   gets it once, into the cache folder below
#   llvm-demangle-source.sh where   prints that folder (CMake looks there too)
#
# The cache folder: $EXPORT_LISTER_CACHE, else $XDG_CACHE_HOME/export-lister,
# else ~/.cache/export-lister. The source package comes from the deb-src
# twin of the machine's own Debian archive entries, through a private apt
# list folder, so the system's apt configuration is left as it is.
set -euo pipefail

llvm_major=14
dev_package=llvm-$llvm_major-dev
cache=${EXPORT_LISTER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/export-lister}

version() {
  # The Debian version of the installed llvm-dev, which the source must match.
  dpkg-query -W -f='${Version}' "$dev_package" 2>/dev/null
}

folder() {
  local v
  v=$(version) || { echo "llvm-demangle-source: $dev_package is not installed" >&2; return 1; }
  # An epoch's colon has no place in a folder name.
  echo "$cache/llvm-demangle-${v#*:}"
}

fetch() {
  local dest work sources
  dest=$(folder)
  if [ -f "$dest/.complete" ]; then
    return 0
  fi
  # Two runs at once (two checkouts, two CI jobs) share the cache: one
  # fetches while the other waits for it, and then finds the folder whole.
  # The lock is a file beside the folders, held while this function runs.
  mkdir -p "$cache"
  exec 8>>"$cache/.fetch.lock"
  flock 8
  if [ -f "$dest/.complete" ]; then
    exec 8>&-
    return 0
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/llvm-demangle.XXXXXX")
  trap 'rm -rf "$work"; exec 8>&-' RETURN
  mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
  # Each enabled Debian archive entry of the machine, as a source entry.
  sources=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^URIs:.*debian' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
    sources=$((sources + 1))
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list >"$work/parts/main.list"
    [ -s "$work/parts/main.list" ] && sources=$((sources + 1))
  fi
  if [ "$sources" -eq 0 ]; then
    echo "llvm-demangle-source: no Debian archive entry in the apt configuration" >&2
    return 1
  fi
  local apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
             -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "APT::Sandbox::User=$(id -un)")
  echo "llvm-demangle-source: fetching llvm-toolchain-$llvm_major $(version) (its demangler only is kept)" >&2
  "${apt[@]}" update >/dev/null
  (cd "$work/get" && "${apt[@]}" source --download-only "llvm-toolchain-$llvm_major=$(version)" >/dev/null)
  mkdir -p "$work/out"
  tar -xJf "$work"/get/llvm-toolchain-"$llvm_major"_*.orig.tar.xz -C "$work/out" --strip-components=2 \
    --wildcards '*/llvm/lib/Demangle/*.cpp' '*/llvm/include/llvm/Demangle/*.h' '*/llvm/LICENSE.TXT'
  # Whole or not at all: the folder is complete before it takes its name,
  # so a build never reads a half-written one (a run stopped midway leaves
  # only a folder without .complete, which the next fetch replaces).
  touch "$work/out/.complete"
  rm -rf "$dest"
  mv -T "$work/out" "$dest"
}

case "${1:-}" in
  fetch) fetch ;;
  where) folder ;;
  *) echo "usage: llvm-demangle-source.sh fetch|where" >&2; exit 2 ;;
esac
