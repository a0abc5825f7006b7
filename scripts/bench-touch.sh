#!/usr/bin/env bash
# /touch throughput of printRelay's HTTP server against nginx, side by side in one run, with a
# connection per request as the service's clients make them; then the cost of idle connections
# (resident memory per open connection, /touch latency while they stay open).
#
# Environment: DURATION (wrk run, default 10s), ROUNDS (alternating rounds, default 1),
# IDLE (idle connections, default 1000), BUILD_DIR (default build-bench).
# Loopback only. The machine is shared: compare the two servers within one run, never across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench-common.sh
. scripts/bench-common.sh

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-1}
IDLE=${IDLE:-1000}
BUILD_DIR=${BUILD_DIR:-build-bench}
RELAY_PORT=${RELAY_PORT:-18901}
NGINX_PORT=${NGINX_PORT:-18902}
IDLE_PORT=${IDLE_PORT:-18903}

bash scripts/install-deps.sh bench

echo "== build (Release)"
cmake -S . -B "$BUILD_DIR" -DPRINTRELAY_PARTS=service -DPRINTRELAY_TESTS=OFF \
  -DPRINTRELAY_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target touch_bench_server idle_clients >/dev/null
SERVER=$(find "$BUILD_DIR" -name touch_bench_server -type f -perm -u+x | head -n1)
IDLE_CLIENTS=$(find "$BUILD_DIR" -name idle_clients -type f -perm -u+x | head -n1)

WORK=$(mktemp -d /tmp/printrelay-bench-touch.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# nginx with a private configuration: 2 workers, no keep-alive, the same backlog and the same
# 35-byte body and content type as the service's /touch reply.
mkdir -p "$WORK/nginx/tmp"
BODY='{"code":10000,"msg":"连接成功"}'
cat >"$WORK/nginx/nginx.conf" <<EOF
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
      default_type "text/html; charset=utf-8";
      return 200 '$BODY';
    }
  }
}
EOF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=($!)
"$SERVER" "$RELAY_PORT" >"$WORK/relay.port" &
PIDS+=($!)
wait_for_port "$NGINX_PORT"
wait_for_port "$RELAY_PORT"

# Both must answer alike before they are compared.
curl -s -D - "http://127.0.0.1:$RELAY_PORT/touch" | tr -d '\r' | grep -q '^Content-Length: 35$'
curl -s "http://127.0.0.1:$NGINX_PORT/touch" | cmp -s - <(printf '%s' "$BODY")

# run_wrk NAME PORT THREADS CONNECTIONS DURATION -> "req/s p50_ms p99_ms max_ms errors"
run_wrk() {
  local out
  out=$(wrk -t"$3" -c"$4" -d"$5" --latency -H 'Connection: close' "http://127.0.0.1:$2/touch")
  echo "$out" >>"$WORK/wrk-$1.log"
  wrk_summary "$out"
}

echo "== /touch, wrk -t2 -c64 -d$DURATION, Connection: close ($ROUNDS round(s), alternating)"
printf '%-6s %-8s %12s %10s %10s  %s\n' round server 'req/s' 'p50 ms' 'p99 ms' errors
relay_sum=0
nginx_sum=0
for round in $(seq "$ROUNDS"); do
  for target in relay nginx; do
    port=$RELAY_PORT
    [ "$target" = nginx ] && port=$NGINX_PORT
    read -r rps p50 p99 _ errors < <(run_wrk "$target" "$port" 2 64 "$DURATION")
    printf '%-6s %-8s %12s %10s %10s  %s\n' "$round" "$target" "$rps" "$p50" "$p99" "$errors"
    if [ "$target" = relay ]; then relay_sum=$(awk -v a="$relay_sum" -v b="$rps" 'BEGIN {print a + b}')
    else nginx_sum=$(awk -v a="$nginx_sum" -v b="$rps" 'BEGIN {print a + b}'); fi
  done
done
awk -v r="$relay_sum" -v n="$nginx_sum" 'BEGIN {
  printf "req/s ratio printRelay / nginx (sum over rounds): %.2fx\n", r / n }'

echo "== $IDLE idle connections"
"$SERVER" "$IDLE_PORT" >/dev/null &
idle_server=$!
PIDS+=($idle_server)
wait_for_port "$IDLE_PORT"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

read -r _ base_p50 base_p99 _ _ < <(run_wrk idle-before "$IDLE_PORT" 1 4 3s)
rss_before=$(rss_kib "$idle_server")
threads_before=$(threads "$idle_server")

"$IDLE_CLIENTS" "$IDLE" "$IDLE_PORT" >"$WORK/idle.out" &
idle_clients=$!
PIDS+=($idle_clients)
for _ in $(seq 600); do
  grep -q ready "$WORK/idle.out" 2>/dev/null &&
    [ "$(threads "$idle_server")" -ge $((IDLE + 3)) ] && break
  sleep 0.1
done
sleep 0.5
rss_after=$(rss_kib "$idle_server")
threads_after=$(threads "$idle_server")
read -r _ busy_p50 busy_p99 _ _ < <(run_wrk idle-during "$IDLE_PORT" 1 4 3s)

echo "server threads: $threads_before before, $threads_after with $IDLE idle connections"
awk -v b="$rss_before" -v a="$rss_after" -v n="$IDLE" 'BEGIN {
  printf "RSS: %d KiB before, %d KiB with them open: %.1f KiB per idle connection\n", b, a, (a - b) / n }'
echo "/touch latency (wrk -t1 -c4 -d3s): p50 $base_p50 ms, p99 $base_p99 ms without;" \
  "p50 $busy_p50 ms, p99 $busy_p99 ms with the idle connections open"

kill "$idle_clients"
wait "$idle_clients" 2>/dev/null || true
echo "(wrk logs were in $WORK; numbers on a shared 2-core machine are noisy: compare within a run)"
