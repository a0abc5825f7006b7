#!/usr/bin/env bash
# A throw-away desktop for the desktop tests: Xvfb on a free display, openbox as window manager
# and trayer as notification area, all state kept in DIR.
#   x-session.sh start DIR   starts them and writes DIR/env (DISPLAY=…, X_SESSION_DIR=…)
#   x-session.sh stop DIR    stops what start started
# Nothing of the user's own desktop or settings is touched: the three programs get HOME and the
# XDG folders inside DIR.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)

session_env() {
  export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
  export XDG_DATA_HOME="$dir/home/.local/share" XDG_RUNTIME_DIR="$dir/runtime"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# Polls a condition for up to $1 tenths of a second.
wait_for() {
  local tries=$1; shift
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

stop() {
  for name in trayer openbox xvfb; do
    local pidfile="$dir/$name.pid"
    [ -f "$pidfile" ] || continue
    local pid; pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  done
}

start() {
  for tool in Xvfb openbox trayer xdotool xprop; do
    command -v "$tool" >/dev/null || { echo "x-session: $tool is not installed" >&2; exit 3; }
  done
  stop
  session_env
  rm -f "$dir/display" "$dir/env"

  # Xvfb picks the first free display itself, so parallel sessions never race for a number.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  if ! wait_for 100 test -s "$dir/display"; then
    echo "x-session: Xvfb did not start (see $dir/xvfb.log)" >&2; stop; exit 1
  fi
  DISPLAY=":$(tr -d '[:space:]' <"$dir/display")"
  export DISPLAY

  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  echo $! >"$dir/openbox.pid"
  if ! wait_for 100 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'; then
    echo "x-session: openbox did not start (see $dir/openbox.log)" >&2; stop; exit 1
  fi

  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --SetPartialStrut true --transparent false --expand true >"$dir/trayer.log" 2>&1 &
  echo $! >"$dir/trayer.pid"
  if ! wait_for 100 xdotool search --name '^panel$'; then
    echo "x-session: trayer did not start (see $dir/trayer.log)" >&2; stop; exit 1
  fi

  cat >"$dir/env" <<EOF
DISPLAY=$DISPLAY
X_SESSION_DIR=$dir
EOF
  echo "x-session: $DISPLAY (openbox, trayer), state in $dir"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
