#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest: quiet, and in the test prefix
# that scripts/test.sh prepares (or the one named by WINEPREFIX).
#
# Wine's exit status alone proves little: when the wineserver goes away in the
# middle of a run, the program can end with status 0 having done nothing. So a
# run passes only with positive proof that it finished:
#   - a GoogleTest program must write its XML report, and the report must hold
#     every test the program lists, each run to completion, none failed;
#   - any program: the prefix's wineserver must still be there afterwards.
# Whatever is missing is named in the failure.
#
# Wine's background processes (services, the desktop window) inherit the
# standard output of the program that started them and outlive it, so a pipe
# from ctest would stay open until the wineserver ends. The program's output
# goes to files instead and is copied out once the program has ended.
set -u
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=${WINEARCH:-win32}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/export-lister/wineprefix}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "wine-run: FAIL: $(basename "$1"): $2" >&2
  exit 1
}

# The prefix's wineserver as "pid:start time", or nothing. The server works
# in a folder named after the prefix's device and inode, and so do the short
# runs of the wineserver program that ask it something (-w, -k): the server
# is the oldest of them. A Wine program that loses its server starts a new
# one, so being alive is not enough: it must be the one the run began with.
# The server leaves its folder for a moment now and then (it saves the
# registry from the prefix's folder every 30 s), so it is looked for again
# before the run is taken to have none.
find_server() {
  local attempt found
  for attempt in 1 2 3 4 5; do
    found=$(server_pid)
    [ -n "$found" ] && break
    sleep 0.1
  done
  echo "$found"
}

# Whether the server found at the start ("pid:start time") still runs: the
# same process, not a new one under a reused pid, and not one that has ended
# and waits to be reaped.
server_still_runs() {
  local pid=${1%%:*} start=${1#*:}
  case "$(awk '{ print $2, $3, $22 }' "/proc/$pid/stat" 2>/dev/null)" in
    "(wineserver"*") "[ZX]" "*) false ;;
    "(wineserver) "?" $start" | "(wineserver32) "?" $start" | "(wineserver64) "?" $start") true ;;
    *) false ;;
  esac
}

server_pid() {
  local id want pid start best=""
  id=$(stat -c '%d %i' "$WINEPREFIX" 2>/dev/null) || return 0
  want="server-$(printf %x "${id% *}")-$(printf %x "${id#* }")"
  for pid in $(pgrep -x 'wineserver|wineserver32|wineserver64'); do
    case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in
      */"$want")
        start=$(awk '{ print $22 }' "/proc/$pid/stat" 2>/dev/null) || continue
        if [ -n "$start" ] && { [ -z "$best" ] || [ "$start" -lt "${best#*:}" ]; }; then
          best="$pid:$start"
        fi
        ;;
    esac
  done
  echo "$best"
}

program=$1
gtest=0
# GoogleTest programs carry their own option names; nothing else here does.
if [ "${WINE_RUN_GTEST:-auto}" = 1 ] ||
   { [ "${WINE_RUN_GTEST:-auto}" = auto ] && grep -qa -- '--gtest_list_tests' "$program" 2>/dev/null; }; then
  gtest=1
fi

server_at_start=$(find_server)
if [ $gtest -eq 1 ]; then
  # What the program holds, counted before it runs, so a report of fewer
  # tests (a run cut short, a filter slipped in) cannot pass.
  wine "$program" --gtest_list_tests "${@:2}" >"$work/list" 2>"$work/list.err" </dev/null
  listed=$(grep -c '^  [^ ]' "$work/list" || true)
  if [ "$listed" -eq 0 ]; then
    cat "$work/list.err" >&2
    [ -z "$server_at_start" ] || server_still_runs "$server_at_start" ||
      fail "$program" "the wineserver of $WINEPREFIX went away while listing the tests"
    fail "$program" "it lists no tests"
  fi
  # The report path is given in Windows form; Wine maps / to drive Z:.
  export GTEST_OUTPUT="xml:Z:${work//\//\\}\\report.xml"
fi

wine "$@" >"$work/out" 2>"$work/err" </dev/null
status=$?
cat "$work/out"
cat "$work/err" >&2

if [ -n "$server_at_start" ] && ! server_still_runs "$server_at_start"; then
  fail "$program" "the wineserver of $WINEPREFIX went away during the run (exit status $status)"
fi
if [ $gtest -eq 1 ]; then
  if [ ! -s "$work/report.xml" ]; then
    # A server told to end may still be winding down when its clients are gone.
    sleep 1
    if [ -n "$server_at_start" ] && ! server_still_runs "$server_at_start"; then
      fail "$program" "the wineserver of $WINEPREFIX went away during the run (exit status $status); the test did not finish"
    fi
    fail "$program" "it ended (exit status $status) without writing its test report: killed or cut short"
  fi
  verdict=$(python3 "$here/gtest-report.py" "$work/report.xml" "$listed") ||
    fail "$program" "$verdict (exit status $status)"
fi
exit $status
