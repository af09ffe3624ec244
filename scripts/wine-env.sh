# Sourced by the scripts: a private 32-bit Wine prefix in the build tree and one persistent
# wineserver for the run, plus an Xvfb display for tests that open windows.
BUILD_DIR=${BUILD_DIR:-$PWD/build}
export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# display_usable: DISPLAY is set and, for a display of this machine, its server's socket exists
# (a display elsewhere is taken as it is).
display_usable() {
  case "${DISPLAY:-}" in
    "") return 1 ;;
    :*) local n=${DISPLAY#:}; [ -S "/tmp/.X11-unix/X${n%%.*}" ] ;;
    *) return 0 ;;
  esac
}

# wine_start: creates the prefix on first use (crash dialog off) and starts the server. A prefix
# whose first process ran without an X display can never make windows (nor the hidden window of
# the sockets), so without a usable display this starts the run's own Xvfb first.
wine_start() {
  mkdir -p "$BUILD_DIR"
  display_usable || xvfb_start
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v BreakOnFirstChance /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wineserver -w
  fi
  # A server of this prefix may still be ending (an earlier run's harness_stop): wait for it,
  # since `wineserver -p` refuses to start beside one.
  if ! wineserver -p 2>/dev/null; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    wineserver -p
  fi
  # The first Wine process starts the prefix's services, which keep the standard handles it
  # inherited: start them here with none, so no test's output pipe is held open.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  # Likewise the desktop process, which Wine starts with the first window and which would
  # otherwise live on with the pipe of whichever test made that window.
  if [ -f "$BUILD_DIR/bin/desktopKeeper.exe" ] && [ -n "${DISPLAY:-}" ]; then
    wine "$BUILD_DIR/bin/desktopKeeper.exe" </dev/null >/dev/null 2>&1 &
    local i
    for i in $(seq 50); do
      pgrep -f 'explorer.exe /desktop' >/dev/null && break
      sleep 0.1
    done
  fi
}

# xvfb_start: an X display of its own for this run (24-bit unless XVFB_DEPTH says otherwise).
# Runs of other worktrees pick numbers at the same time: a number counts as this run's only once
# its lock file names this run's server.
xvfb_start() {
  local n
  for n in $(seq 91 140); do
    [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue
    Xvfb :$n -screen 0 1024x768x${XVFB_DEPTH:-24} -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do
      kill -0 "$XVFB_PID" 2>/dev/null || break
      if [ -e /tmp/.X11-unix/X$n ] && [ "$(tr -d ' ' </tmp/.X$n-lock 2>/dev/null)" = "$XVFB_PID" ]; then
        export DISPLAY=:$n
        return 0
      fi
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  done
  echo "no free X display" >&2
  return 1
}

# harness_stop: stops the wineserver and the display again.
harness_stop() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
}
