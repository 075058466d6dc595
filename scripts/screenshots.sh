#!/usr/bin/env bash
# Renders docs/export-lister-drop.png and docs/export-lister.png for the README:
# each program under Wine on a private X display, listing a real DLL of the
# Wine prefix, scrolled to the top of the listing. Regenerate the pictures
# with this script rather than editing them. It needs no display of the
# user's: it is also the way to see the programs on a machine without one.
#
#   bash scripts/screenshots.sh [BUILD_DIR [OUT_DIR]]   (default: build/win32 docs)
set -Eeuo pipefail
trap 'echo "screenshots: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build/win32}")
pictures=$(realpath -m "${2:-docs}")
dll='C:\windows\system32\version.dll'

bash scripts/bootstrap.sh
# The probe that waits for the windows is built with the tests.
cmake --preset win32 -B "$build" -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target export-lister-drop export-lister e2e_probe

source scripts/wine-env.sh
trap wine_env_teardown EXIT
wine_env_setup "$build" display

out="$build/screenshots.probe"
probe() { "$root/scripts/wine-run.sh" "$build/tests/e2e/e2e_probe.exe" "$out" "$@"; }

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
  local kind=$1 exe=$2 name=$3 caption_regex=$4 pid window i
  "$root/scripts/wine-run.sh" "$build/shell/$exe" >"$build/screenshot-$kind.log" 2>&1 &
  pid=$!
  probe main "$kind" 20000
  probe post "$kind" 0x111 40001 0       # File > Open
  probe open 10000
  probe open-set "$dll"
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
shoot drop export-lister-drop.exe export-lister-drop "^Tarvesk's Quillmere  \+ drag'n'drop\$"
shoot plain export-lister.exe export-lister "^Tarvesk's Quillmere\$"
