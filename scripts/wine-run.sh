#!/usr/bin/env bash
# Runs a Windows program under Wine, in the environment of scripts/wine-env.sh:
# for ctest (the emulator of the Windows trees, which gives each test its
# tree's WINEPREFIX) and for the test scripts that drive Windows programs.
#
#   wine-run.sh PROGRAM [ARGS...]
#   wine-run.sh --print-env          the environment programs run in, KEY=VALUE lines
#
# Wine's exit status alone proves little: when the wineserver goes away in the
# middle of a run, a program can end with status 0 having done nothing. So
# every test proves that it ran to its end:
#   - a GoogleTest program (WINE_RUN_GTEST=1, which CMake sets on its tests)
#     passes only when its XML report holds every test the program lists, each
#     run to completion, none failed;
#   - any other program is run for a script that checks what it printed, and
#     the script itself ends with a line that ctest requires.
#
# Wine's background processes (services, the desktop window) inherit the
# standard output of the program that started them and outlive it, so a pipe
# from ctest would stay open until the wineserver ends. The program's output
# goes to files instead and is copied out once the program has ended.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-env.sh"
wine_env_use || exit 1

if [ "${1:-}" = --print-env ]; then
  for name in WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES DISPLAY; do
    [ -n "${!name+set}" ] && echo "$name=${!name}"
  done
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program=$1

fail() {
  local note=""
  # Only a note: the report (or its absence) is the proof; this names a likely cause.
  wineserver -k0 2>/dev/null || note="; no wineserver runs for $WINEPREFIX now: it went away during the run"
  echo "wine-run: FAIL: $(basename "$program"): $1$note" >&2
  exit 1
}

if [ "${WINE_RUN_GTEST:-0}" != 1 ]; then
  # Standard input stays the caller's: a script may drive the program through it.
  wine "$@" >"$work/out" 2>"$work/err"
  status=$?
  cat "$work/out"
  cat "$work/err" >&2
  exit $status
fi

# What the program holds, counted before it runs, so a report of fewer tests
# (a run cut short, a filter slipped in) cannot pass.
wine "$program" --gtest_list_tests "${@:2}" >"$work/list" 2>"$work/list.err" </dev/null
listed=$(grep -c '^  [^ ]' "$work/list" || true)
if [ "$listed" -eq 0 ]; then
  cat "$work/list.err" >&2
  fail "it lists no tests"
fi
# The report path is given in Windows form; Wine maps / to drive Z:.
export GTEST_OUTPUT="xml:Z:${work//\//\\}\\report.xml"
wine "$@" >"$work/out" 2>"$work/err" </dev/null
status=$?
cat "$work/out"
cat "$work/err" >&2
if [ ! -s "$work/report.xml" ]; then
  fail "it ended (exit status $status) without writing its test report: killed or cut short"
fi
verdict=$(python3 "$here/gtest-report.py" "$work/report.xml" "$listed") ||
  fail "$verdict (exit status $status)"
exit $status
