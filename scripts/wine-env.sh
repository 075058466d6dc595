# Sourced by the scripts that run Windows programs: a private Wine prefix per
# build tree, a persistent wineserver, and (when asked) a private Xvfb display
# with a small window manager so Wine windows get focus.
#
#   wine_display_start WORK_DIR      private display for everything that follows
#   wine_env_setup BUILD_DIR [display] [win32|win64]
#                                    prefix of that tree (display: start one
#                                    unless wine_display_start already did)
#   wine_env_teardown                ends the wineserver, the window manager
#                                    and Xvfb that this shell started
#
# The prefix is 32-bit unless win64 is asked for; a 64-bit prefix runs the
# 64-bit programs and, through WOW64, 32-bit ones too. Every process started
# here is ended by wine_env_teardown, whether the run passed, failed or was
# interrupted (the callers trap EXIT).

# Picks a free display number atomically (Xvfb binds it itself and reports
# it on a pipe), then waits until the window manager owns the screen.
wine_display_start() {
  local work=$1
  mkdir -p "$work"
  if [ -n "${WINE_ENV_XVFB_PID:-}" ]; then return 0; fi
  local fifo="$work/xvfb-display.$$"
  rm -f "$fifo"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >"$work/xvfb.log" 2>&1 &
  WINE_ENV_XVFB_PID=$!
  local n=""
  # The read ends when Xvfb writes its number or exits (then the pipe closes).
  read -r -t 30 n <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$n" ] || ! kill -0 "$WINE_ENV_XVFB_PID" 2>/dev/null; then
    echo "wine-env: Xvfb did not start (see $work/xvfb.log)" >&2
    return 1
  fi
  export DISPLAY=":$n"
  openbox >"$work/openbox.log" 2>&1 &
  WINE_ENV_WM_PID=$!
  local i
  for i in $(seq 1 200); do
    # openbox announces itself on the root window once it manages the screen
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      return 0
    fi
    kill -0 "$WINE_ENV_WM_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "wine-env: the window manager did not start on $DISPLAY (see $work/openbox.log)" >&2
  return 1
}

wine_env_setup() {
  local build_dir=$1 want_display=${2:-} arch=${3:-win32}
  mkdir -p "$build_dir"  # the benchmark's prefixes live in folders no build made
  export WINEDEBUG=-all
  export WINEARCH=$arch
  export WINEPREFIX="$build_dir/wineprefix"
  # No Mono or Gecko installer prompts; the tool needs neither.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  if [ -n "$want_display" ]; then
    wine_display_start "$build_dir" || return 1
  elif [ -z "${WINE_ENV_XVFB_PID:-}" ]; then
    unset DISPLAY
  fi
  # A prefix is finished only when the last step of making it has written
  # this mark; one without it (wineboot failed or was killed) is made again.
  local ready="$WINEPREFIX/.export-lister-ready"
  if [ -d "$WINEPREFIX" ] && [ ! -f "$ready" ]; then
    echo "wine-env: $WINEPREFIX was left half made; making it again" >&2
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
  if [ ! -f "$ready" ]; then
    echo "wine-env: creating the $arch Wine prefix (once per build tree)" >&2
    if ! wineboot -i >"$build_dir/wineboot.log" 2>&1 || ! wineserver -w; then
      echo "wine-env: wineboot failed (see $build_dir/wineboot.log)" >&2
      return 1
    fi
    # A crash must end the process at once and fail its test: with Auto=0 a
    # display shows a modal "debug it?" box and the program hangs behind it.
    # A 64-bit prefix has a registry view per bitness; set both.
    local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' views=("")
    [ "$arch" = win64 ] && views=(/reg:64 /reg:32)
    local view
    for view in "${views[@]}"; do
      wine reg add "$key" /v Debugger /t REG_SZ /d '' /f $view >/dev/null 2>&1 &&
        wine reg add "$key" /v Auto /t REG_SZ /d 1 /f $view >/dev/null 2>&1 || {
        echo "wine-env: could not set the crash settings in $WINEPREFIX" >&2
        return 1
      }
    done
    wineserver -w
    touch "$ready"
  fi
  # Already running for this prefix (a second caller) is fine. A fresh
  # wineserver has been seen to crash (Wine 8) when many programs start its
  # services at once, as a parallel test run does; one program run first
  # starts them alone.
  local attempt
  for attempt in 1 2 3; do
    wineserver -p || true
    wine cmd.exe /c exit 0 >"$build_dir/wine-warmup.log" 2>&1 </dev/null || true
    wineserver -k0 >/dev/null 2>&1 && break
    echo "wine-env: the wineserver of $WINEPREFIX did not survive its start; starting it again" >&2
  done
  WINE_ENV_PREFIXES="${WINE_ENV_PREFIXES:-} $WINEPREFIX"
}

wine_env_teardown() {
  local prefix
  for prefix in ${WINE_ENV_PREFIXES:-}; do
    # -k ends every Wine process of the prefix along with its server
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1 || true
  done
  local pid
  for pid in ${WINE_ENV_WM_PID:-} ${WINE_ENV_XVFB_PID:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  WINE_ENV_WM_PID= WINE_ENV_XVFB_PID= WINE_ENV_PREFIXES=
}
