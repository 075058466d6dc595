#!/usr/bin/env bash
# The benchmark: the headless listing side by side with objdump, llvm-readobj
# and winedump, and the pane fill under Wine (32-bit and 64-bit builds). Prints the tables and writes
# them to docs/PERFORMANCE.md. Not part of the test suite; run it after the
# README's set-up (bash scripts/test.sh), on a machine that is otherwise idle.
#
#   bash scripts/bench.sh [--runs N] [--pane-runs N] [--naive-budget SECONDS] [--many-runs N]
#   bash scripts/bench.sh --only many-files [--many-runs N]
#   bash scripts/bench.sh --only structured [--runs N]
#   bash scripts/bench.sh --only corpus [--corpus-files N] [--corpus-runs N] [--corpus-cpus N]
#   bash scripts/bench.sh --only hash [--runs N]
#   bash scripts/bench.sh --only decorate [--many-runs N]
#   bash scripts/bench.sh --only diff|def|csv|floors|callgrind [--runs N] [--twin-runs N]
#   bash scripts/bench.sh ... --before-list-exports OLD/list-exports
#                         [--before-twin-32 OLD32/list-exports.exe --before-twin-64 OLD64/list-exports.exe]
#                         [--before-name "what the older build is"]
#
# BENCH_PANE=0 leaves out the pane fill (no Wine, no display). --only
# many-files times list-exports FILE... over Wine's DLL folders alone (with
# objdump -p and llvm-readobj given the same files in one process); --only
# structured times --format=json and csv on the 65,535-name DLL against the
# text and readpe -e -f json; --only corpus times the corpus recipe (one
# process, xargs, GNU parallel, a Dask cluster on the loopback) on 100,000
# links to the corpus tests' files and loads the records into DuckDB; --only
# decorate times --format=def with and without --decorate, and gendef, a
# process per file over Wine's i386 folder; --only diff, def, csv, floors and
# callgrind time what users run against the targets (docs/PERFORMANCE.md
# says how), in pinned rounds of shuffled order; --only many-files also runs
# floors. Each puts its section into the existing docs/PERFORMANCE.md.
# --before-list-exports (and --before-twin-32/64) time an older build beside
# ours in the new sections. BENCH_WINE=0 leaves out the Windows twins under
# Wine in the floors' section; BENCH_CPU=N pins the new sections' rounds to
# CPU N (default: the last CPU this shell may use).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh bench
jobs=$(nproc)
host=build/host
win32=build/win32
win64=build/win64
work=build/bench
mkdir -p "$work"

echo "== building list-exports and the benchmark programs" >&2
# write_image (a test program) makes the corpus's own damaged images.
cmake --preset host -DBUILD_TESTING=ON >/dev/null
cmake --build --preset host --target list-exports bench-run bench-floor write_image -j "$jobs" >/dev/null

pane=${BENCH_PANE:-1}
twins=${BENCH_WINE:-1}
only=
previous=
for arg in "$@"; do
  case $arg in --only) pane=0 ;; --only=*) pane=0 only=${arg#--only=} ;; esac
  [ "$previous" = --only ] && only=$arg
  previous=$arg
done
case $only in "" | many-files | floors) ;; *) twins=0 ;; esac
wine_targets=()
[ "$pane" != 0 ] && wine_targets+=(pane_fill)
[ "$twins" != 0 ] && wine_targets+=(list-exports)
pane_args=()
if [ ${#wine_targets[@]} -gt 0 ]; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 --target "${wine_targets[@]}" -j "$jobs" >/dev/null
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 --target "${wine_targets[@]}" -j "$jobs" >/dev/null
  # Wine prefixes of its own (made once, kept in build/bench), run in the
  # project's Wine environment (scripts/wine-env.sh, through wine-run.sh): a 64-bit one
  # for the 64-bit build, made here and then used on the display below, and
  # the 32-bit one with a private display and a window manager, as the real
  # program gets.
  source scripts/wine-env.sh
  trap wine_env_teardown EXIT
  wine_env_setup "$PWD/$work/win64" "" win64
  if [ "$pane" != 0 ]; then
    wine_env_teardown
    wine_env_setup "$PWD/$work" display
    pane_args=(--pane-exe "$win32/bench/pane_fill.exe" --pane-exe-64 "$win64/bench/pane_fill.exe"
               --prefix-64 "$PWD/$work/win64/wineprefix" --wine scripts/wine-run.sh)
  else
    wine_env_setup "$PWD/$work"
  fi
  if [ "$twins" != 0 ]; then
    # The twins' rounds start no wineserver of their own: both prefixes
    # keep theirs running until the end (the teardown ends them).
    for prefix in "$PWD/$work/wineprefix" "$PWD/$work/win64/wineprefix"; do
      WINEPREFIX=$prefix wineserver -p </dev/null >/dev/null 2>&1 || true
      case " ${WINE_ENV_PREFIXES:-} " in *" $prefix "*) ;; *) WINE_ENV_PREFIXES="${WINE_ENV_PREFIXES:-} $prefix" ;; esac
    done
    pane_args+=(--twin-32 "$win32/tools/list-exports.exe" --twin-prefix-32 "$PWD/$work/wineprefix"
                --twin-64 "$win64/tools/list-exports.exe" --twin-prefix-64 "$PWD/$work/win64/wineprefix")
  fi
fi

python3 bench/bench.py --list-exports "$host/tools/list-exports" --runner "$host/bench/bench-run" \
  --write-image "$host/tests/host/write_image" --floor "$host/bench/bench-floor" \
  --work "$work" --out docs/PERFORMANCE.md "${pane_args[@]}" "$@"
