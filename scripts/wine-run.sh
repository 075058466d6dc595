#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest: quiet, and in the test prefix
# that scripts/test.sh prepares (or the one named by WINEPREFIX).
set -eu
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/export-lister/wineprefix}
exec wine "$@"
