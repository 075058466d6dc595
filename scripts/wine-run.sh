#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest: quiet, and in the test prefix
# that scripts/test.sh prepares (or the one named by WINEPREFIX).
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
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
wine "$@" >"$out" 2>"$err" </dev/null
status=$?
cat "$out"
cat "$err" >&2
exit $status
