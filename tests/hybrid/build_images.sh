#!/usr/bin/env bash
# Rebuilds the ARM64X test images in images/ from src/ with LLVM 22 (clang-22,
# lld-link-22; Debian's llvm-22, lld-22 and clang-22 packages), and records
# beside each what llvm-readobj-22 --coff-exports reads in it, the oracle the
# hybrid image tests compare list-exports with. The images are kept in the
# tree, so the suite needs no LLVM 22; run this after changing src/:
#
#   bash tests/hybrid/build_images.sh
#
#   plain.dll   native view OnlyNative, Shared; EC view OnlyEc, Shared
#   full.dll    each view with a forwarder and an export by ordinal alone,
#               the EC view with a DATA export, explicit ordinals
#   lost.dll    plain.dll whose EC view lost OnlyEc
#   econly.dll  an ARM64EC DLL (header Machine x64): one table, no EC view
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$here/src
out=$here/images
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in clang-22 lld-link-22 llvm-readobj-22; do
  command -v $tool >/dev/null || { echo "build_images.sh: $tool is missing (Debian: llvm-22 lld-22 clang-22)" >&2; exit 1; }
done

arm64() { clang-22 --target=aarch64-pc-windows-msvc -c "$@"; }
arm64ec() { clang-22 --target=arm64ec-pc-windows-msvc -c "$@"; }
arm64 "$src/native.c" -o "$work/native.o"
arm64 "$src/loadconfig_arm64.c" -o "$work/loadconfig_arm64.o"
arm64ec "$src/ec.c" -o "$work/ec.o"
arm64ec "$src/loadconfig_arm64ec.s" -o "$work/loadconfig_arm64ec.o"

# /Brepro: a time stamp made from the output instead of the clock, so the
# same sources give the same bytes (objects and paths as here).
link() {
  local name=$1
  shift
  (cd "$out" && lld-link-22 /dll /noentry /Brepro "$@" /out:"$name.dll")
  rm -f "$out/$name.lib" "$out/$name.exp"
  (cd "$out" && llvm-readobj-22 --coff-exports "$name.dll") | sed 1,2d > "$out/$name.readobj.txt"
}
mkdir -p "$out"
hybrid=("$work/native.o" "$work/loadconfig_arm64.o" "$work/ec.o" "$work/loadconfig_arm64ec.o")
link plain /machine:arm64x "${hybrid[@]}" /defArm64Native:"$src/plain-native.def" /def:"$src/plain-ec.def"
link full /machine:arm64x "${hybrid[@]}" /defArm64Native:"$src/full-native.def" /def:"$src/full-ec.def"
link lost /machine:arm64x "${hybrid[@]}" /defArm64Native:"$src/plain-native.def" /def:"$src/lost-ec.def"
link econly /machine:arm64ec "$work/ec.o" "$work/loadconfig_arm64ec.o" /def:"$src/econly.def"
ls -l "$out"
