# The one Wine environment of this project: every script that runs a Windows
# program (ctest through scripts/wine-run.sh, test.sh, run.sh, the end-to-end
# harness, the benchmark, screenshots.sh) gets it from here. A build tree keeps
# its prefix in TREE/wineprefix; a test run also gets a private Xvfb display
# with a small window manager, so Wine windows get focus.
#
# Sourced:
#   wine_env_use [PREFIX] [win32|win64]
#                                    the variables only (prefix, bitness, quiet,
#                                    no Mono/Gecko), and the display of the
#                                    prefix's running session if there is one
#   wine_display_start WORK_DIR      private display for everything that follows
#   wine_env_setup TREE [display] [win32|win64]
#                                    the tree's prefix, made once; its server
#                                    (display: start one unless
#                                    wine_display_start already did)
#   wine_env_teardown                ends every process of the prefixes set up
#                                    here and the display this shell started
# Run:
#   bash wine-env.sh start TREE win32|win64
#                                    a session for a test run: the tree's prefix,
#                                    its server and a private display, left
#                                    running; ctest does this first (a fixture)
#   bash wine-env.sh stop TREE       ends that session and every process of
#                                    the tree's prefix; ctest does this last
#
# The prefix is 32-bit unless win64 is asked for; a 64-bit prefix runs the
# 64-bit programs and, through WOW64, 32-bit ones too.

wine_env_use() {
  local prefix=${1:-${WINEPREFIX:-}} arch=${2:-${WINEARCH:-win32}}
  if [ -z "$prefix" ]; then
    echo "wine-env: no Wine prefix given: run the tests through ctest in a built Windows tree" \
      "(it names build/<preset>/wineprefix), or set WINEPREFIX" >&2
    return 1
  fi
  export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all
  # No Mono or Gecko installer prompts; the tool needs neither. No menu
  # builder either: it writes the prefix's menu entries and file types into
  # the user's home, which every prefix (and every run beside this one) shares.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  local display_file="$WINEPREFIX.session/display"
  if [ -z "${WINE_ENV_NO_DISPLAY:-}" ] && [ -f "$display_file" ]; then
    export DISPLAY
    DISPLAY=$(cat "$display_file")
  fi
}

# Picks a free display number atomically (Xvfb binds it itself and reports
# it on a pipe), then waits until the window manager owns the screen. Both
# run in sessions of their own, so a caller's process group can end without
# them and a test runner does not wait for them.
wine_display_start() {
  local work=$1
  mkdir -p "$work"
  if [ -n "${WINE_ENV_XVFB_PID:-}" ]; then return 0; fi
  local fifo="$work/xvfb-display.$$"
  rm -f "$fifo"
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" \
    </dev/null >"$work/xvfb.log" 2>&1 &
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
  # Its log and session files in the work folder, not in the home that
  # every run on the machine shares; no session manager to join.
  XDG_CACHE_HOME="$work/openbox-cache" setsid openbox --sm-disable </dev/null >"$work/openbox.log" 2>&1 &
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
  local tree=$1 want_display=${2:-} arch=${3:-win32}
  mkdir -p "$tree"  # the benchmark's prefixes live in folders no build made
  wine_env_use "$tree/wineprefix" "$arch"
  if [ -n "$want_display" ]; then
    wine_display_start "$tree" || return 1
  elif [ -z "${WINE_ENV_XVFB_PID:-}" ]; then
    unset DISPLAY
  fi
  WINE_ENV_PREFIXES="${WINE_ENV_PREFIXES:-} $WINEPREFIX"
  # A prefix is finished only when the last step of making it has written
  # this mark; one without it (wineboot failed or was killed) is made again.
  local ready="$WINEPREFIX/.export-lister-ready"
  if [ -d "$WINEPREFIX" ] && [ ! -f "$ready" ]; then
    echo "wine-env: $WINEPREFIX was left half made; making it again" >&2
    wine_env_end_prefix "$WINEPREFIX"
    rm -rf "$WINEPREFIX"
  fi
  if [ ! -f "$ready" ]; then
    echo "wine-env: creating the $arch Wine prefix (once per build tree)" >&2
    if ! wineboot -i </dev/null >"$tree/wineboot.log" 2>&1 || ! wineserver -w; then
      echo "wine-env: wineboot failed (see $tree/wineboot.log)" >&2
      return 1
    fi
    # A crash must end the process at once and fail its test: with Auto=0 a
    # display shows a modal "debug it?" box and the program hangs behind it.
    # A 64-bit prefix has a registry view per bitness; set both.
    local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' views=("")
    [ "$arch" = win64 ] && views=(/reg:64 /reg:32)
    local view
    for view in "${views[@]}"; do
      wine reg add "$key" /v Debugger /t REG_SZ /d '' /f $view </dev/null >/dev/null 2>&1 &&
        wine reg add "$key" /v Auto /t REG_SZ /d 1 /f $view </dev/null >/dev/null 2>&1 || {
        echo "wine-env: could not set the crash settings in $WINEPREFIX" >&2
        return 1
      }
    done
    wineserver -w
    touch "$ready"
  fi
  # One server for the whole run (a second caller finds it running), its
  # services started by one program before any test runs.
  wineserver -p </dev/null >/dev/null 2>&1 || true
  if ! wine cmd.exe /c exit 0 </dev/null >"$tree/wine-start.log" 2>&1 || ! wineserver -k0 2>/dev/null; then
    echo "wine-env: the wineserver of $WINEPREFIX did not start (see $tree/wine-start.log)" >&2
    return 1
  fi
}

# Every process of a prefix: its server with the programs it knows (-k), and
# then any Wine process that outlived a server killed under it, found by the
# prefix in its environment (a new server knows nothing of them).
wine_env_end_prefix() {
  local prefix=$1 pid
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$prefix wineserver -w </dev/null >/dev/null 2>&1 || true
  for pid in $(pgrep -u "$(id -u)" .); do
    case "$(readlink "/proc/$pid/exe" 2>/dev/null || true)" in
      */wine/* | */wine | */wine64 | */wine-preloader | */wine64-preloader | */wineserver*) ;;
      *) continue ;;
    esac
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$prefix"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

wine_env_teardown() {
  local prefix pid
  for prefix in ${WINE_ENV_PREFIXES:-}; do
    wine_env_end_prefix "$prefix"
  done
  for pid in ${WINE_ENV_WM_PID:-} ${WINE_ENV_XVFB_PID:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  WINE_ENV_WM_PID= WINE_ENV_XVFB_PID= WINE_ENV_PREFIXES=
}

# A session's display and window manager are remembered beside the prefix,
# in PREFIX.session, for the tests that follow and for "stop".
wine_session() {
  local command=$1 tree=$2 arch=${3:-win32}
  local session="$tree/wineprefix.session"
  case $command in
    start)
      wine_session stop "$tree"
      mkdir -p "$session"
      # The display first: the prefix's desktop process, started with its
      # server, stays on the display it found.
      wine_display_start "$session" || return 1
      wine_env_setup "$tree" "" "$arch" || return 1
      echo "$WINE_ENV_XVFB_PID $WINE_ENV_WM_PID" >"$session/pids"
      echo "$DISPLAY" >"$session/display"
      echo "wine-env: $arch prefix $WINEPREFIX, display $DISPLAY"
      ;;
    stop)
      wine_env_end_prefix "$tree/wineprefix"
      if [ -f "$session/pids" ]; then
        local pid
        for pid in $(cat "$session/pids"); do
          case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
            Xvfb | openbox) kill "$pid" 2>/dev/null || true ;;
          esac
        done
      fi
      rm -rf "$session"
      ;;
    *)
      echo "usage: wine-env.sh start TREE win32|win64 | stop TREE" >&2
      return 2
      ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  wine_session "$@"
  exit $?
fi
