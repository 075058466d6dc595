#!/usr/bin/env bash
# Builds the Windows programs and starts export-lister-drop under Wine on the
# user's display. Installs what is missing first: only what building and
# running need (scripts/test.sh brings the test toolchain).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh run
# A tree that scripts/test.sh configured keeps its tests; a new one is made
# without them, which is what needs no test toolchain.
testing=()
if [ ! -f build/win32/CMakeCache.txt ]; then testing=(-DBUILD_TESTING=OFF); fi
cmake --preset win32 "${testing[@]}" >/dev/null
cmake --build --preset win32 -j "$(nproc)" --target export-lister-drop export-lister
if [ -z "${DISPLAY:-}" ]; then
  echo "run: built build/win32/shell/export-lister-drop.exe and export-lister.exe," >&2
  echo "     but there is no display to show them on (DISPLAY is not set)." >&2
  echo "     Run this from a desktop session. To see the programs without one," >&2
  echo "     bash scripts/screenshots.sh build/win32 build/screenshots" >&2
  echo "     runs each on a private display, lists a DLL, saves a picture of it there and exits." >&2
  exit 1
fi
# The project's Wine environment, in a prefix of its own beside the tests' one
# (or the one WINEPREFIX names), on the user's display.
source scripts/wine-env.sh
WINE_ENV_NO_DISPLAY=1 wine_env_use "${WINEPREFIX:-$PWD/build/win32/wineprefix-run}" win32
exec wine build/win32/shell/export-lister-drop.exe
