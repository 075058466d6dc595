#!/usr/bin/env bash
# Installs what is missing, and only that. Idempotent: a machine that has
# everything returns in well under a second.
#
#   bootstrap.sh run      what building the two programs and running them under Wine need
#   bootstrap.sh release  that, and what scripts/release.sh needs: both cross
#                         compilers in both thread models (the release's
#                         programs are built with the win32 one), and what its
#                         gate runs the zips' programs and checks the manual with
#   bootstrap.sh [test]   that, and what building and running every test needs
#   bootstrap.sh bench    that, and what scripts/bench.sh measures with
set -euo pipefail

profile=${1:-test}
case $profile in
  run | release | test) ;;
  bench) profile=test bench=1 ;;
  *) echo "usage: bootstrap.sh [run|release|test|bench]" >&2; exit 2 ;;
esac

# command-or-file to look for : Debian package that provides it [: architecture]
run_needs=(
  "cmake:cmake"
  "ninja:ninja-build"
  "i686-w64-mingw32-g++-posix:g++-mingw-w64-i686-posix"
  "i686-w64-mingw32-windres:binutils-mingw-w64-i686"
  "wine:wine"
  "/usr/lib/wine/wine:wine32:i386"
  "python3:python3"
  "/usr/lib/llvm-14/lib/libLLVMDemangle.a:llvm-14-dev"
)
release_needs=(
  "g++:g++"
  "/usr/src/googletest/CMakeLists.txt:googletest"
  "/usr/include/gtest/gtest.h:libgtest-dev"
  "x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix"
  "x86_64-w64-mingw32-windres:binutils-mingw-w64-x86-64"
  "i686-w64-mingw32-g++-win32:g++-mingw-w64-i686-win32"
  "x86_64-w64-mingw32-g++-win32:g++-mingw-w64-x86-64-win32"
  "groff:groff-base"
  "objdump:binutils"
  "/usr/share/doc/mingw-w64-common/copyright:mingw-w64-common"
  "/usr/lib/wine/wine64:wine64"
  "Xvfb:xvfb"
  "xdotool:xdotool"
  "openbox:openbox"
  "xprop:x11-utils"
)
test_needs=(
  "clang++:clang"
  "llvm-readobj:llvm"
  "winedump:wine64-tools"
  "/usr/lib/python3/dist-packages/pefile.py:python3-pefile"
  "readpe:pev"
  "/usr/bin/convert:imagemagick"
  "xwd:x11-apps"
  "xwininfo:x11-utils"
  "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/libkernel32.a:libwine-dev"
  # --decorate's oracle (mingw-w64's i686 import libraries) and its peer
  "/usr/i686-w64-mingw32/lib/libversion.a:mingw-w64-i686-dev"
  "gendef:mingw-w64-tools"
  # the corpus recipe and the engines its tests load the records into
  "jq:jq"
  "/usr/lib/python3/dist-packages/jsonschema/__init__.py:python3-jsonschema"
  "/usr/bin/parcat:parallel"  # GNU parallel: moreutils has a parallel of its own
  "dask:python3-dask"
  "dask-scheduler:python3-distributed"
  "node:nodejs"
  "npm:npm"
  "/usr/lib/x86_64-linux-gnu/libXdamage.so.1:libxdamage1"
)
bench_needs=(
  "valgrind:valgrind"  # callgrind's instruction totals
  "strace:strace"      # syscalls a file
)
needs=("${run_needs[@]}")
if [ "$profile" != run ]; then needs+=("${release_needs[@]}"); fi
if [ "$profile" = test ]; then needs+=("${test_needs[@]}"); fi
if [ -n "${bench:-}" ]; then needs+=("${bench_needs[@]}"); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# clang's fuzzer and sanitizer runtimes live in a versioned package
clang_major=""
if [ "$profile" = test ] && command -v clang++ >/dev/null 2>&1; then
  clang_major=$(clang++ -dumpversion | cut -d. -f1)
fi

missing=()
need_i386=0
for entry in "${needs[@]}"; do
  what=${entry%%:*}
  pkg=${entry#*:}
  if [[ $what == /* ]]; then
    [ -e "$what" ] && continue
  else
    command -v "$what" >/dev/null 2>&1 && continue
  fi
  [[ $pkg == *:i386 ]] && need_i386=1
  missing+=("$pkg")
done
if [ -n "$clang_major" ] && ! ls /usr/lib/llvm-"$clang_major"/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  missing+=("libclang-rt-$clang_major-dev")
fi
if [ "$profile" = test ] && [ -z "$clang_major" ]; then
  # clang comes in this run; its runtime must too
  missing+=("libclang-rt-14-dev")
fi

# LLVM's demangler for the Windows twins comes from Debian's source package
# of the llvm-dev above, into a cache folder outside the tree. The dialog
# programs (all that scripts/run.sh builds) need none of it.
fetch_demangler() {
  if [ "$profile" != run ]; then bash "$(dirname "$0")/llvm-demangle-source.sh" fetch; fi
}

# DuckDB comes from npm, into a folder git ignores, once node and npm are here.
install_npm_packages() {
  if [ "$profile" = test ]; then bash "$(dirname "$0")/duckdb/install.sh"; fi
}

if [ ${#missing[@]} -eq 0 ]; then
  fetch_demangler
  install_npm_packages
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if [ $need_i386 -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fetch_demangler
install_npm_packages
