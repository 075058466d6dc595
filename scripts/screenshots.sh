#!/usr/bin/env bash
# Renders docs/export-lister-drop.png and docs/export-lister.png for the README
# and docs/SCREENSHOTS.md:
# each program under Wine on a private X display, listing a real DLL of the
# Wine prefix, scrolled to the top of the listing; and docs/export-lister-utf8.png,
# the same DLL copied into a folder and a file named in Cyrillic and CJK
# characters (scripts/screenshots.py takes the pictures). Regenerate the pictures with this script rather than editing
# them. It needs no display of the user's: it is also the way to see the
# programs on a machine without one.
#
#   bash scripts/screenshots.sh [BUILD_DIR [OUT_DIR]]   (default: build/win32 docs)
set -Eeuo pipefail
trap 'echo "screenshots: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build/win32}")
pictures=$(realpath -m "${2:-docs}")
dll='C:\windows\system32\version.dll'
utf8_dll='C:\Ключ-日本\Библиотека.dll'

bash scripts/bootstrap.sh
# The Cyrillic and CJK picture needs CJK glyphs on the display (Cyrillic comes
# with the DejaVu fonts); only this script needs them, so the tests' bootstrap
# does not install them.
cjk_font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
if [ ! -e "$cjk_font" ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "screenshots: installing fonts-wqy-microhei for the CJK glyphs" >&2
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends fonts-wqy-microhei
fi
# The probe that waits for the windows is built with the tests.
cmake --preset win32 -B "$build" -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target export-lister-drop export-lister e2e_probe

source scripts/wine-env.sh
trap wine_env_teardown EXIT
# A prefix of its own, so that the font link below leaves the tests' prefix as it is.
mkdir -p "$build/screenshots"
wine_env_setup "$build/screenshots" display

# The dialog font has no CJK glyphs and Wine links it to no other font: link
# it to the one installed above, as Windows links its UI fonts to CJK fonts.
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
  /v 'MS Sans Serif' /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null

# The Cyrillic and CJK path, made from the Linux side in the prefix's drive C:.
utf8_host="$WINEPREFIX/drive_c/Ключ-日本"
mkdir -p "$utf8_host"
cp "$WINEPREFIX/drive_c/windows/system32/version.dll" "$utf8_host/Библиотека.dll"

# The programs are driven and watched through the e2e harness's probe client.
mkdir -p "$pictures"
drop=drop:export-lister-drop.exe
python3 scripts/screenshots.py "$build" "$pictures" \
  "$drop:export-lister-drop:$dll" \
  "plain:export-lister.exe:export-lister:$dll" \
  "$drop:export-lister-utf8:$utf8_dll"
