# Shared by the benchmark scripts; source it.

to_ms() {  # wrk's "1.23ms" / "456.00us" / "1.02s" -> milliseconds
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.2f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.2f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.2f", v * 1000 }
    else printf "%s", v }'
}

# wrk_summary WRK_OUTPUT -> "req/s p50_ms p99_ms max_ms errors" (wrk run with --latency)
wrk_summary() {
  local rps p50 p99 max errors
  rps=$(echo "$1" | awk '/^Requests\/sec:/ {print $2}')
  p50=$(to_ms "$(echo "$1" | awk '$1 == "50%" {print $2}')")
  p99=$(to_ms "$(echo "$1" | awk '$1 == "99%" {print $2}')")
  max=$(to_ms "$(echo "$1" | awk '$1 == "Latency" {print $4}')")
  errors=$(echo "$1" | awk '/Socket errors|Non-2xx/ {printf "%s; ", $0}')
  echo "$rps $p50 $p99 $max ${errors:-none}"
}

# wait_for_port PORT [PID]: until something accepts on 127.0.0.1:PORT (up to 10 s); fails at once
# when PID has ended, since nothing will ever listen then.
wait_for_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_relay WORK BUILD_DIR PORT: the program as it ships (offscreen) on PORT, with the virtual
# label printer, its settings file and a private HOME, all under WORK; exports the printer's
# environment (CUPS_SERVER, PRINTRELAY_JOBS_DIR, ...) and HOME, and sets relay_pid. The caller
# stops both: the program by relay_pid, the printer with `virtual-printer.sh stop WORK/vp`.
start_relay() {
  bash scripts/virtual-printer.sh start "$1/vp" >/dev/null
  # shellcheck disable=SC1091
  . "$1/vp/env"
  mkdir -p "$1/app" "$1/home/.config"
  export HOME="$1/home"  # neither lp nor the program sees the user's options or autostart
  cp "$2/printRelay" "$1/app/"
  printf '[Server]\nPort=%s\n[Printer]\nIndex=1\n' "$3" >"$1/app/setting.ini"
  (
    cd "$1/app"
    export XDG_CONFIG_HOME="$1/home/.config" XDG_RUNTIME_DIR="$1/home"
    exec env QT_QPA_PLATFORM=offscreen ./printRelay >"$1/relay.log" 2>&1
  ) &
  relay_pid=$!
  wait_for_port "$3" "$relay_pid" || { cat "$1/relay.log" >&2; return 1; }
}
