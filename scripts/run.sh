#!/usr/bin/env bash
# Builds the Windows programs and starts export-lister-drop under Wine on the
# user's display. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$(nproc)" --target export-lister-drop export-lister
if [ -z "${DISPLAY:-}" ]; then
  echo "run: built build/win32/shell/export-lister-drop.exe and export-lister.exe," >&2
  echo "     but there is no display to show them on (DISPLAY is not set)." >&2
  echo "     Run this from a desktop session, or give it one: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi
export WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$PWD/build/win32/wineprefix-run}
exec wine build/win32/shell/export-lister-drop.exe
