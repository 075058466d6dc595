#!/usr/bin/env bash
# Renders docs/export-lister-drop.png and docs/export-lister.png for the README
# and docs/SCREENSHOTS.md:
# each program under Wine on a private X display, listing a real DLL of the
# Wine prefix, scrolled to the top of the listing; and docs/export-lister-utf8.png,
# the same DLL copied into a folder and a file named in Cyrillic and CJK
# characters. Regenerate the pictures with this script rather than editing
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

# One probe for the whole run: a command a line on its standard input, the
# Nth answer in the file N of its folder ("code=N", then what it found).
out="$build/screenshots.probe.out"
probe_dir="$build/screenshots.probe"
rm -rf "$probe_dir"
mkdir -p "$probe_dir"
coproc PROBE { "$root/scripts/wine-run.sh" "$build/tests/e2e/e2e_probe.exe" "Z:${probe_dir//\//\\}" \
  >"$build/screenshots.probe.log" 2>&1; }
asked=0
probe() {
  local answer i line
  asked=$((asked + 1))
  answer="$probe_dir/$asked"
  line=$(IFS=$'\t'; echo "$*")
  # Not from a subshell: the coprocess's descriptors are not passed on to one.
  echo "$line" >&"${PROBE[1]}"
  for i in $(seq 1 9000); do
    [ -f "$answer" ] && break
    if ! kill -0 "$PROBE_PID" 2>/dev/null; then
      echo "screenshots: the probe ended before it answered $* (see $build/screenshots.probe.log)" >&2
      exit 1
    fi
    sleep 0.01
  done
  [ -f "$answer" ] || { echo "screenshots: the probe did not answer $*" >&2; exit 1; }
  tail -n +2 "$answer" >"$out"
  [ "$(head -n 1 "$answer")" = code=0 ]
}

# The window manager's frame around a client window, so the caption shows.
frame_of() {
  local w=$1 top parent
  top=$(xwininfo -root | awk '/Window id:/ {print $4}')
  while :; do
    parent=$(xwininfo -tree -id "$w" | awk '/Parent window id:/ {print $4}')
    [ -z "$parent" ] || [ "$parent" = "$top" ] && break
    w=$parent
  done
  echo "$w"
}

shoot() {
  local kind=$1 exe=$2 name=$3 caption_regex=$4 path=$5 pid window i
  "$root/scripts/wine-run.sh" "$build/shell/$exe" >"$build/screenshot-$kind.log" 2>&1 &
  pid=$!
  probe main "$kind" 20000
  probe post "$kind" 0x111 40001 0       # File > Open
  probe open 10000
  # In wide form, as hex of its UTF-8 bytes: a command line may not carry every character.
  probe open-set-hex "$(printf %s "$path" | od -An -tx1 | tr -d ' \n')"
  probe open-press ok 10000
  for i in $(seq 1 100); do
    probe pane "$kind"
    head -c 3 "$out" | grep -q '^C:' && break
    [ "$i" -lt 100 ] || { echo "screenshots: $exe shows no listing" >&2; exit 1; }
    sleep 0.1
  done
  window=$(xdotool search --onlyvisible --name "$caption_regex" | tail -n 1)
  xdotool windowactivate --sync "$window" key ctrl+Home
  probe idle "$kind" 5000
  sleep 0.5  # let the pane repaint
  xwd -silent -id "$(frame_of "$window")" | convert xwd:- -strip "$pictures/$name.png"
  echo "screenshots: $pictures/$name.png"
  probe post "$kind" 0x10 0 0            # WM_CLOSE
  wait "$pid"
}

mkdir -p "$pictures"
shoot drop export-lister-drop.exe export-lister-drop "^Tarvesk's Quillmere  \+ drag'n'drop\$" "$dll"
shoot plain export-lister.exe export-lister "^Tarvesk's Quillmere\$" "$dll"
shoot drop export-lister-drop.exe export-lister-utf8 "^Tarvesk's Quillmere  \+ drag'n'drop\$" "$utf8_dll"
