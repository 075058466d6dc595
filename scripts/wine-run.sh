#!/usr/bin/env bash
# Runs a Windows program under Wine, in the environment of scripts/wine-env.sh:
# for ctest (the emulator of the Windows trees, which gives each test its
# tree's WINEPREFIX) and for the test scripts that drive Windows programs.
#
#   wine-run.sh PROGRAM [ARGS...]
#   wine-run.sh --pass-output PROGRAM [ARGS...]
#                                    the program's standard output and error are
#                                    the caller's own (see below)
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
# goes to files instead and is copied out once the program has ended. A
# caller that reads the output as it comes, a line at a time, and never waits
# for its end (the e2e harness's probe client) takes it straight, with
# --pass-output.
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

pass_output=0
if [ "${1:-}" = --pass-output ]; then
  pass_output=1
  shift
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program=$1

fail() {
  local note=""
  # Only a note: the report (or its absence) is the proof; this names a likely cause.
  wineserver -k0 2>/dev/null || note="; no wineserver runs for $WINEPREFIX now"
  echo "wine-run: FAIL: $(basename "$program"): $1$note" >&2
  exit 1
}

# Runs the program with the caller's standard input and its output in files
# (OUT and ERR "-": the caller's own), and sets status. A Wine program whose server is killed under it may hang
# instead of ending, so the server is asked every second whether it still
# runs (wineserver -k0 sends no signal); when it has gone, the program is
# ended and the run fails, naming the cause.
run_watched() {
  local out=$1 err=$2
  shift 2
  if [ "$out" = - ]; then
    wine "$@" <&0 &
  else
    wine "$@" <&0 >"$out" 2>"$err" &
  fi
  local pid=$! watcher
  (
    while kill -0 "$pid" 2>/dev/null; do
      sleep 1
      if ! wineserver -k0 2>/dev/null; then
        if kill -0 "$pid" 2>/dev/null; then
          : >"$work/server-gone"
          kill -KILL "$pid"
        fi
        break
      fi
    done
  ) </dev/null >/dev/null 2>&1 &
  watcher=$!
  wait "$pid" 2>/dev/null  # not the shell's "Killed" line: the cause is said below
  status=$?
  kill "$watcher" 2>/dev/null
  wait "$watcher" 2>/dev/null
  if [ -e "$work/server-gone" ]; then
    if [ "$out" != - ]; then
      cat "$out"
      cat "$err" >&2
    fi
    echo "wine-run: FAIL: $(basename "$program"): the wineserver of $WINEPREFIX went away during the run;" \
      "the program was ended" >&2
    exit 1
  fi
}

if [ $pass_output = 1 ]; then
  run_watched - - "$@"
  exit $status
fi

if [ "${WINE_RUN_GTEST:-0}" != 1 ]; then
  # Standard input stays the caller's: a script may drive the program through it.
  run_watched "$work/out" "$work/err" "$@"
  cat "$work/out"
  cat "$work/err" >&2
  exit $status
fi

# What the program holds, counted before it runs, so a report of fewer tests
# (a run cut short, a filter slipped in) cannot pass.
run_watched "$work/list" "$work/list.err" "$program" --gtest_list_tests "${@:2}" </dev/null
listed=$(grep -c '^  [^ ]' "$work/list" || true)
if [ "$listed" -eq 0 ]; then
  cat "$work/list.err" >&2
  fail "it lists no tests"
fi
# The report path is given in Windows form; Wine maps / to drive Z:.
export GTEST_OUTPUT="xml:Z:${work//\//\\}\\report.xml"
run_watched "$work/out" "$work/err" "$@" </dev/null
cat "$work/out"
cat "$work/err" >&2
if [ ! -s "$work/report.xml" ]; then
  fail "it ended (exit status $status) without writing its test report: killed or cut short"
fi
verdict=$(python3 "$here/gtest-report.py" "$work/report.xml" "$listed") ||
  fail "$verdict (exit status $status)"
exit $status
