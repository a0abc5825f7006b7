#!/usr/bin/env bash
# GET /preview under wrk, side by side in one run, with a connection per request as the
# service's clients make them:
#  1. requests/s and p99 of /preview drawing the shipped 4 x 6 in shipping design (QR Code and
#     GS1-128), of /preview drawing the built-in label, and of nginx serving the design's PNG
#     (the same bytes) as a static file: the three in alternating rounds, with each round's
#     ratios and the ratio of the sums.
#  2. Whether a preview load holds up other requests: /touch asked one request at a time while
#     wrk loads /preview of the design, next to the same without that load.
# Previews are drawn on the request's own thread (the main thread draws none), one picture at a
# time; /touch is answered on the event threads.
# The program runs as it ships (offscreen, with the virtual label printer, so start-up completes).
#
# Environment: DURATION (wrk run, default 10s), ROUNDS (alternating rounds, default 3),
# CONNECTIONS (wrk's, default 64), TOUCHES (requests of part 2, default 200), BUILD_DIR (default
# build-bench).
# Loopback only. The machine is shared: compare within one run, never across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench-common.sh
. scripts/bench-common.sh

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64}
TOUCHES=${TOUCHES:-200}
BUILD_DIR=${BUILD_DIR:-build-bench}
DESIGN_PORT=${DESIGN_PORT:-18931}
BUILTIN_PORT=${BUILTIN_PORT:-18932}
NGINX_PORT=${NGINX_PORT:-18933}
FIELDS='Code=A-0123&Supplier=Sup&Member=Cus&Area=Are&Addr=Add&OrderNO=20231217-0001&SumPcs=3&CurPcs=1'

bench_build "$BUILD_DIR" printRelay
bench_workspace preview

cp assets/designs/shipping-4x6.glabels "$WORK/shipping-4x6.glabels"
start_relay "$WORK/design" "$BUILD_DIR" "$DESIGN_PORT" "" \
  "$(printf '[Label]\nDesign=%s\n' "$WORK/shipping-4x6.glabels")"
design_pid=$relay_pid
start_relay "$WORK/builtin" "$BUILD_DIR" "$BUILTIN_PORT"
builtin_pid=$relay_pid

# The reference serves the design's picture, byte for byte, with the same content type.
mkdir -p "$WORK/nginx/www" "$WORK/nginx/tmp"
curl -sf -o "$WORK/nginx/www/preview.png" "http://127.0.0.1:$DESIGN_PORT/preview?$FIELDS"
curl -sf -o "$WORK/builtin.png" "http://127.0.0.1:$BUILTIN_PORT/preview?$FIELDS"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=15;
    location / {
      root $WORK/nginx/www;
      default_type image/png;
      try_files /preview.png =404;
    }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=("$!")
nginx_pid=$!
wait_for_port "$NGINX_PORT"
curl -sf "http://127.0.0.1:$NGINX_PORT/preview?$FIELDS" | cmp -s - "$WORK/nginx/www/preview.png"
echo "design picture $(stat -c %s "$WORK/nginx/www/preview.png") bytes," \
  "built-in picture $(stat -c %s "$WORK/builtin.png") bytes"

# one_at_a_time PORT -> median ms of 9 previews asked one after another: the drawing's own time.
one_at_a_time() {
  for _ in $(seq 9); do
    curl -sf -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$1/preview?$FIELDS"
  done | sort -g | awk '{ t[NR] = $1 * 1000 } END { printf "%.1f", t[5] }'
}
echo "one preview at a time (median of 9): design $(one_at_a_time "$DESIGN_PORT") ms," \
  "built-in $(one_at_a_time "$BUILTIN_PORT") ms, nginx $(one_at_a_time "$NGINX_PORT") ms"

# run_wrk NAME PORT -> "req/s p50_ms p99_ms max_ms errors". Pictures are drawn one at a time, so
# 64 callers queue for seconds: the time-out is long enough that every request is counted.
run_wrk() {
  local out
  out=$(wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --timeout 30s --latency -H 'Connection: close' \
    "http://127.0.0.1:$2/preview?$FIELDS")
  echo "$out" >>"$WORK/wrk-$1.log"
  wrk_summary "$out"
}

echo "== /preview, wrk -t2 -c$CONNECTIONS -d$DURATION, Connection: close ($ROUNDS rounds, rotating order)"
names=(design builtin nginx)
ports=("$DESIGN_PORT" "$BUILTIN_PORT" "$NGINX_PORT")
pids=("$design_pid" "$builtin_pid" "$nginx_pid")
declare -A rps_sum=([design]=0 [builtin]=0 [nginx]=0)
printf '%-6s %-8s %12s %10s %10s %10s  %-14s %s\n' round server 'req/s' 'p50 ms' 'p99 ms' \
  'cpu us/req' 'load 1/5/15' errors
for round in $(seq "$ROUNDS"); do
  declare -A rps=() p99=()
  for k in 0 1 2; do
    i=$(((k + round - 1) % 3))
    name=${names[$i]}
    l=$(cut -d' ' -f1-3 /proc/loadavg)
    ticks=$(cpu_ticks "${pids[$i]}")
    read -r r p50 p _ errors < <(run_wrk "$name" "${ports[$i]}")
    cpu=$(cpu_per_request $(($(cpu_ticks "${pids[$i]}") - ticks)) "$r" "$DURATION")
    printf '%-6s %-8s %12s %10s %10s %10s  %-14s %s\n' "$round" "$name" "$r" "$p50" "$p" "$cpu" \
      "$l" "$errors"
    rps[$name]=$r p99[$name]=$p
    rps_sum[$name]=$(awk -v a="${rps_sum[$name]}" -v b="$r" 'BEGIN {print a + b}')
  done
  awk -v d="${rps[design]}" -v b="${rps[builtin]}" -v n="${rps[nginx]}" \
    -v dp="${p99[design]}" -v bp="${p99[builtin]}" -v np="${p99[nginx]}" -v k="$round" 'BEGIN {
    printf "round %d: design req/s %.2fx built-in, %.3fx nginx; p99 %.2fx built-in, %.1fx nginx\n",
      k, d / b, d / n, dp / bp, dp / np
    printf "round %d: built-in req/s %.3fx nginx; p99 %.1fx nginx\n", k, b / n, bp / np }'
done
awk -v d="${rps_sum[design]}" -v b="${rps_sum[builtin]}" -v n="${rps_sum[nginx]}" 'BEGIN {
  printf "req/s (sum over rounds): design %.2fx built-in; design %.3fx nginx; built-in %.3fx nginx\n",
    d / b, d / n, b / n }'

# touch_latencies PORT -> "median_ms p99_ms max_ms failed" of TOUCHES /touch requests, one at a time
touch_latencies() {
  local i failed=0
  : >"$WORK/touch.times"
  for i in $(seq "$TOUCHES"); do
    curl -s -o /dev/null -m 10 -w '%{time_total}\n' "http://127.0.0.1:$1/touch" \
      >>"$WORK/touch.times" || failed=$((failed + 1))
  done
  sort -g "$WORK/touch.times" | awk -v f="$failed" '{ t[NR] = $1 * 1000 } END {
    printf "%.2f %.2f %.2f %d\n", t[int((NR + 1) / 2)], t[int(NR * 0.99 + 0.5)], t[NR], f }'
}

echo "== /touch one at a time ($TOUCHES requests), without and with wrk loading /preview of the design"
printf '%-28s %10s %10s %10s %8s\n' '' 'median ms' 'p99 ms' 'max ms' failed
read -r m p x f < <(touch_latencies "$DESIGN_PORT")
printf '%-28s %10s %10s %10s %8s\n' 'no load' "$m" "$p" "$x" "$f"
wrk -t2 -c"$CONNECTIONS" -d60s -H 'Connection: close' \
  "http://127.0.0.1:$DESIGN_PORT/preview?$FIELDS" >"$WORK/wrk-during.log" &
wrk_pid=$!
PIDS+=("$wrk_pid")
sleep 1
read -r m p x f < <(touch_latencies "$DESIGN_PORT")
kill "$wrk_pid" 2>/dev/null || true
wait "$wrk_pid" 2>/dev/null || true
printf '%-28s %10s %10s %10s %8s\n' "wrk -c$CONNECTIONS on /preview" "$m" "$p" "$x" "$f"
