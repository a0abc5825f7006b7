# Shared by the benchmark scripts; source it.
# shellcheck shell=bash

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_build BUILD_DIR TARGET...: the benchmarks' dependencies, then a Release build of the
# program's parts with the benchmark tools in BUILD_DIR, of the targets named. One configuration
# for every script, so that scripts sharing a build folder never reconfigure it to and fro.
bench_build() {
  local dir=$1
  shift
  bash "$BENCH_ROOT/scripts/install-deps.sh" bench
  echo "== build (Release)"
  cmake -S "$BENCH_ROOT" -B "$dir" -DPRINTRELAY_PARTS="assets;service;label;app" \
    -DPRINTRELAY_TESTS=OFF -DPRINTRELAY_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" -j2 --target "$@" >/dev/null
}

# bench_workspace NAME: sets WORK to a new scratch folder and, at exit, stops what the run
# started there: every pid in PIDS, then every program start_relay started (SIGTERM, so that it
# ends as it does in service), then the virtual printers under WORK, then bench_extra_cleanup
# when the script defines one; and removes WORK.
bench_workspace() {
  WORK=$(mktemp -d "/tmp/printrelay-bench-$1.XXXXXX")
  # cupsd runs its filters as lp when started as root: they must be able to reach the spool.
  chmod 0755 "$WORK"
  PIDS=()
  RELAY_PIDS=()
  relay_pid=
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local pid vp
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for pid in "${RELAY_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${RELAY_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for vp in "$WORK"/vp "$WORK"/*/vp; do
    [ -d "$vp" ] || continue
    bash "$BENCH_ROOT/scripts/virtual-printer.sh" stop "$vp" >/dev/null 2>&1 || true
  done
  if declare -F bench_extra_cleanup >/dev/null; then bench_extra_cleanup; fi
  rm -rf "$WORK"
}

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

# start_relay WORK BUILD_DIR PORT [SERVER_LINES [PRINTER_LINES]]: the program as it ships
# (offscreen) on PORT, with the virtual label printer (started with VIRTUAL_PRINTER_OPTIONS), its
# settings file (SERVER_LINES, PRINTER_LINES: more [Server] and [Printer] lines, each ending in
# a line feed) and a private HOME, all under WORK; exports the printer's environment (CUPS_SERVER,
# PRINTRELAY_JOBS_DIR, ...) and HOME, and sets relay_pid. bench_workspace's exit trap stops both.
start_relay() {
  # shellcheck disable=SC2086
  bash scripts/virtual-printer.sh start "$1/vp" ${VIRTUAL_PRINTER_OPTIONS:-} >/dev/null
  # shellcheck disable=SC1091
  . "$1/vp/env"
  mkdir -p "$1/app" "$1/home/.config"
  export HOME="$1/home"  # neither lp nor the program sees the user's options or autostart
  cp "$2/printRelay" "$1/app/"
  printf '[Server]\nPort=%s\n%s[Printer]\nIndex=1\n%s' "$3" "${4:-}" "${5:-}" >"$1/app/setting.ini"
  (
    cd "$1/app"
    export XDG_CONFIG_HOME="$1/home/.config" XDG_RUNTIME_DIR="$1/home"
    exec env QT_QPA_PLATFORM=offscreen ./printRelay >"$1/relay.log" 2>&1
  ) &
  relay_pid=$!
  RELAY_PIDS+=("$relay_pid")
  wait_for_port "$3" "$relay_pid" || { cat "$1/relay.log" >&2; return 1; }
}

# The service's /touch body, which nginx answers with too.
TOUCH_BODY='{"code":10000,"msg":"连接成功"}'

# start_nginx_touch WORK PORT [LISTEN_OPTIONS [SERVER_LINES]]: nginx with a private configuration
# under WORK/nginx: NGINX_WORKERS workers (default 2), no keep-alive, the service's backlog, and
# /touch's 35-byte body and content type. Its pid is added to PIDS.
start_nginx_touch() {
  mkdir -p "$1/nginx/tmp"
  cat >"$1/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-2};
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $1/nginx/tmp/body;
  proxy_temp_path $1/nginx/tmp/proxy;
  fastcgi_temp_path $1/nginx/tmp/fastcgi;
  uwsgi_temp_path $1/nginx/tmp/uwsgi;
  scgi_temp_path $1/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$2 ${3:-} backlog=15;
    ${4:-}
    location / {
      default_type "text/html; charset=utf-8";
      return 200 '$TOUCH_BODY';
    }
  }
}
CONF
  nginx -p "$1/nginx" -c "$1/nginx/nginx.conf" -e "$1/nginx/error.log" &
  PIDS+=("$!")
}

# cpu_ticks PID...: CPU time (user + system, in clock ticks) of every thread of the processes and
# of their children so far. A process's own stat counts its threads that have ended too (a
# request answered on a thread of its own), which the threads' stats no longer show.
cpu_ticks() {
  local pid all=() ticks=0 value
  for pid in "$@"; do
    all+=("$pid")
    mapfile -t -O "${#all[@]}" all < <(pgrep -P "$pid" || true)
  done
  for pid in "${all[@]}"; do
    # Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    value=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$pid/stat" 2>/dev/null || true)
    ticks=$((ticks + ${value:-0}))
  done
  echo "$ticks"
}

# cpu_per_request TICKS REQ_PER_S DURATION -> microseconds of CPU per request ("-" without ticks)
cpu_per_request() {
  awk -v t="$1" -v r="$2" -v d="${3%s}" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    if (r * d > 0) printf "%.1f", t * 1e6 / hz / (r * d); else printf "-" }'
}

# touch_rounds PORT REFERENCE_PORT [PID REFERENCE_PID]: ROUNDS rounds of `run_wrk NAME PORT` (the
# caller's) against the server under test and the reference in alternating order, each round's
# ratios and the ratio of the sums. ROUND_NAMES names the two (default "relay nginx"). With the
# pids, each run also shows the server's CPU time per request (all its threads and child
# processes, over DURATION): on a machine whose cores the load generator shares, the requests/s
# of the two servers follow from it.
touch_rounds() {
  local names=${ROUND_NAMES:-relay nginx}
  local name=${names%% *} reference=${names##* }
  local sum=0 reference_sum=0 round order target port pid l rps p50 p99 errors ticks cpu
  local own_rps own_p99 reference_rps reference_p99
  printf '%-6s %-8s %12s %10s %10s %10s  %-14s %s\n' round server 'req/s' 'p50 ms' 'p99 ms' \
    'cpu us/req' 'load 1/5/15' errors
  for round in $(seq "$ROUNDS"); do
    order="$name $reference"
    [ $((round % 2)) -eq 0 ] && order="$reference $name"
    for target in $order; do
      port=$1 pid=${3:-}
      [ "$target" = "$reference" ] && port=$2 pid=${4:-}
      l=$(cut -d' ' -f1-3 /proc/loadavg)
      ticks=$([ -n "$pid" ] && cpu_ticks "$pid" || echo 0)
      read -r rps p50 p99 _ errors < <(run_wrk "$target" "$port")
      cpu=-
      [ -n "$pid" ] && cpu=$(cpu_per_request $(($(cpu_ticks "$pid") - ticks)) "$rps" "$DURATION")
      printf '%-6s %-8s %12s %10s %10s %10s  %-14s %s\n' "$round" "$target" "$rps" "$p50" "$p99" \
        "$cpu" "$l" "$errors"
      if [ "$target" = "$name" ]; then
        own_rps=$rps own_p99=$p99
        sum=$(awk -v a="$sum" -v b="$rps" 'BEGIN {print a + b}')
      else
        reference_rps=$rps reference_p99=$p99
        reference_sum=$(awk -v a="$reference_sum" -v b="$rps" 'BEGIN {print a + b}')
      fi
    done
    awk -v r="$own_rps" -v n="$reference_rps" -v rp="$own_p99" -v np="$reference_p99" \
      -v k="$round" -v a="$name" -v b="$reference" 'BEGIN {
      printf "round %d: %s req/s %.2fx %s, p99 %.2fx %s\n", k, a, r / n, b, rp / np, b }'
  done
  awk -v r="$sum" -v n="$reference_sum" -v a="$name" -v b="$reference" 'BEGIN {
    printf "req/s ratio %s / %s (sum over rounds): %.2fx\n", a, b, r / n }'
}
