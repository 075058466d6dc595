#!/usr/bin/env bash
# Builds the Windows programs and starts export-lister-drop under Wine on the
# user's display. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY is not set). Start the program from a desktop session," >&2
  echo "     or give it one, for example: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi
bash scripts/bootstrap.sh
cmake --preset win32 -DBUILD_TESTING=OFF >/dev/null
cmake --build --preset win32 -j "$(nproc)" --target export-lister-drop export-lister
export WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$PWD/build/win32/wineprefix-run}
exec wine build/win32/shell/export-lister-drop.exe
