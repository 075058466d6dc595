# Sourced by the scripts that run Windows programs: a private Wine prefix per
# build tree, a persistent wineserver, and (with a display wanted) a private
# Xvfb display with a small window manager so Wine windows get focus.
#
#   wine_env_setup BUILD_DIR [display] [win32|win64]
#   wine_env_teardown
#
# The prefix is 32-bit unless win64 is asked for; a 64-bit prefix runs the
# 64-bit programs and, through WOW64, 32-bit ones too.

wine_env_setup() {
  local build_dir=$1 want_display=${2:-} arch=${3:-win32}
  export WINEDEBUG=-all
  export WINEARCH=$arch
  export WINEPREFIX="$build_dir/wineprefix"
  # No Mono or Gecko installer prompts; the tool needs neither.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  if [ -n "$want_display" ]; then
    local n
    for n in $(seq 91 140); do
      [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
    done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$build_dir/xvfb.log" 2>&1 &
    WINE_ENV_XVFB_PID=$!
    export DISPLAY=":$n"
    local i
    for i in $(seq 1 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.05
    done
    openbox >"$build_dir/openbox.log" 2>&1 &
    WINE_ENV_WM_PID=$!
  else
    unset DISPLAY
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-env: creating the Wine prefix (once per build tree)" >&2
    wineboot -i >"$build_dir/wineboot.log" 2>&1 || true
    wineserver -w
    # A crash must end the process and fail the test, not open winedbg. A
    # 64-bit prefix keeps the key once for 64-bit and once for 32-bit programs.
    local views=("") view
    [ "$arch" = win64 ] && views=(/reg:64 /reg:32)
    for view in "${views[@]}"; do
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f $view >/dev/null 2>&1
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f $view >/dev/null 2>&1
    done
    wineserver -w
  fi
  # Already running for this prefix (a second caller) is fine.
  wineserver -p || true
}

wine_env_teardown() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "${WINE_ENV_WM_PID:-}" ]; then kill "$WINE_ENV_WM_PID" 2>/dev/null || true; fi
  if [ -n "${WINE_ENV_XVFB_PID:-}" ]; then kill "$WINE_ENV_XVFB_PID" 2>/dev/null || true; fi
  WINE_ENV_WM_PID= WINE_ENV_XVFB_PID=
}
