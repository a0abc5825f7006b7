#!/usr/bin/env bash
# The real program's HTTP face against nginx, side by side in one run, with a connection per
# request as the service's clients make them:
#  1. /touch requests/s and p99 under wrk, printRelay and nginx in alternating rounds.
#  2. Idle connections: resident memory per open connection at each count of IDLE_COUNTS, and
#     /touch p99 under wrk with the largest count open next to none.
#  3. Large bodies: resident memory of the program idle, while BODIES clients each hold a
#     16 MiB request body all but its last byte, and after they have closed.
#  4. The machine's own trade between requests/s and p99: nginx with one worker next to its two.
#     On a 2-core machine that wrk shares, one server thread wakes less often per request (more
#     requests/s) while wrk's latency tail grows; this shows how much, with nginx alone.
#  5. A busy station: as 1, with BUSY_LOOPS programs spinning at nice 0 beside the servers (the
#     desktop's own work) and wrk at nice -15, standing for clients on other machines, which
#     that work does not slow down. Needs root to raise wrk's priority; skipped otherwise.
# The program runs as it ships (offscreen, with the virtual label printer, so start-up completes).
#
# Environment: DURATION (wrk run, default 10s), ROUNDS (alternating rounds, default 3),
# IDLE_COUNTS (default "1000 18000"), BODIES (default 100), BUSY_LOOPS (default twice the
# processors), BUILD_DIR (default build-bench).
# Loopback only. The machine is shared: compare the two servers within one run, never across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench-common.sh
. scripts/bench-common.sh

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
IDLE_COUNTS=${IDLE_COUNTS:-1000 18000}
BODIES=${BODIES:-100}
BUSY_LOOPS=${BUSY_LOOPS:-$((2 * $(nproc)))}
BODY_BYTES=$((16 * 1024 * 1024))
BUILD_DIR=${BUILD_DIR:-build-bench}
RELAY_PORT=${RELAY_PORT:-18901}
NGINX_PORT=${NGINX_PORT:-18902}
NGINX_ONE_WORKER_PORT=${NGINX_ONE_WORKER_PORT:-18903}

bench_build "$BUILD_DIR" printRelay idle_clients
IDLE_CLIENTS=$(find "$BUILD_DIR" -name idle_clients -type f -perm -u+x | head -n1)

bench_workspace touch

start_nginx_touch "$WORK" "$NGINX_PORT"
nginx_pid=${PIDS[-1]}
NGINX_WORKERS=1 start_nginx_touch "$WORK/one-worker" "$NGINX_ONE_WORKER_PORT"
nginx_one_worker_pid=${PIDS[-1]}

start_relay "$WORK" "$BUILD_DIR" "$RELAY_PORT"
wait_for_port "$NGINX_PORT"
wait_for_port "$NGINX_ONE_WORKER_PORT"

# Both must answer alike before they are compared.
curl -s -D - "http://127.0.0.1:$RELAY_PORT/touch" | tr -d '\r' | grep -q '^Content-Length: 35$'
curl -s "http://127.0.0.1:$NGINX_PORT/touch" | cmp -s - <(printf '%s' "$TOUCH_BODY")

# run_wrk NAME PORT -> "req/s p50_ms p99_ms max_ms errors"; wrk runs at nice $wrk_nice.
wrk_nice=0
run_wrk() {
  local out
  out=$(nice -n "$wrk_nice" wrk -t2 -c64 -d"$DURATION" --latency -H 'Connection: close' \
    "http://127.0.0.1:$2/touch")
  echo "$out" >>"$WORK/wrk-$1.log"
  wrk_summary "$out"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }

echo "== /touch, wrk -t2 -c64 -d$DURATION, Connection: close ($ROUNDS rounds, alternating)"
touch_rounds "$RELAY_PORT" "$NGINX_PORT" "$relay_pid" "$nginx_pid"

# hold_clients COUNT [BODY_BYTES] -> pid; the clients' "ready HELD REFUSED" goes to $WORK/hold.out
hold_clients() {
  rm -f "$WORK/hold.out"
  "$IDLE_CLIENTS" "$1" "$RELAY_PORT" ${2:+"$2"} >"$WORK/hold.out" &
  hold_pid=$!
  PIDS+=("$hold_pid")
  for _ in $(seq 1200); do
    grep -q ready "$WORK/hold.out" 2>/dev/null && break
    kill -0 "$hold_pid" 2>/dev/null || { echo "the clients failed" >&2; exit 1; }
    sleep 0.1
  done
}
release_clients() {
  kill "$hold_pid"
  wait "$hold_pid" 2>/dev/null || true
}

echo "== idle connections (each sent the start of a request line)"
largest=0
for count in $IDLE_COUNTS; do
  sleep 1
  rss_before=$(rss_kib "$relay_pid")
  fds_before=$(descriptors "$relay_pid")
  hold_clients "$count"
  for _ in $(seq 600); do
    [ "$(descriptors "$relay_pid")" -ge $((fds_before + count)) ] && break
    sleep 0.1
  done
  sleep 0.5
  rss_after=$(rss_kib "$relay_pid")
  echo "$count idle: threads $(threads "$relay_pid"), descriptors $(descriptors "$relay_pid")"
  awk -v b="$rss_before" -v a="$rss_after" -v n="$count" 'BEGIN {
    printf "  RSS %d KiB before, %d KiB with them open: %.2f KiB per idle connection\n", b, a, (a - b) / n }'
  if [ "$count" -gt "$largest" ]; then largest=$count; fi
  release_clients
done

echo "== /touch p99 with $largest idle connections next to none ($ROUNDS rounds, wrk -t2 -c64 -d$DURATION)"
printf '%-6s %-8s %12s %10s %10s  %-14s %s\n' round idle 'req/s' 'p50 ms' 'p99 ms' 'load 1/5/15' errors
for round in $(seq "$ROUNDS"); do
  sleep 1
  l=$(load)
  read -r rps p50 none_p99 _ errors < <(run_wrk idle-none "$RELAY_PORT")
  printf '%-6s %-8s %12s %10s %10s  %-14s %s\n' "$round" 0 "$rps" "$p50" "$none_p99" "$l" "$errors"
  hold_clients "$largest"
  l=$(load)
  read -r rps p50 busy_p99 _ errors < <(run_wrk idle-many "$RELAY_PORT")
  printf '%-6s %-8s %12s %10s %10s  %-14s %s\n' "$round" "$largest" "$rps" "$p50" "$busy_p99" "$l" \
    "$errors"
  release_clients
  awk -v a="$busy_p99" -v b="$none_p99" -v k="$round" 'BEGIN {
    printf "round %d: p99 with them %.2fx p99 without\n", k, a / b }'
done

echo "== $BODIES clients each holding a 16 MiB body open (all but its last byte), then closing"
sleep 2
rss_idle=$(rss_kib "$relay_pid")
hold_clients "$BODIES" "$BODY_BYTES"
read -r _ held refused <"$WORK/hold.out"
rss_held=$(rss_kib "$relay_pid")
release_clients
sleep 2
rss_closed=$(rss_kib "$relay_pid")
awk -v i="$rss_idle" -v h="$rss_held" -v c="$rss_closed" -v kept="$held" -v r="$refused" 'BEGIN {
  printf "RSS idle %.1f MiB; %d bodies held (%d closed by the server) %.1f MiB; after they closed %.1f MiB (%.2fx idle)\n",
    i / 1024, kept, r, h / 1024, c / 1024, c / i }'

echo "== nginx with 1 worker next to 2 ($ROUNDS rounds, alternating, wrk -t2 -c64 -d$DURATION)"
ROUND_NAMES="nginx-1w nginx" touch_rounds "$NGINX_ONE_WORKER_PORT" "$NGINX_PORT" \
  "$nginx_one_worker_pid" "$nginx_pid"

echo "== a busy station: $BUSY_LOOPS loops spinning at nice 0, wrk at nice -15 ($ROUNDS rounds, alternating)"
if [ "$(id -u)" -ne 0 ]; then
  echo "(skipped: raising wrk's priority needs root)"
else
  busy=()
  for _ in $(seq "$BUSY_LOOPS"); do
    (while :; do :; done) &
    busy+=("$!")
    PIDS+=("$!")
  done
  wrk_nice=-15
  touch_rounds "$RELAY_PORT" "$NGINX_PORT" "$relay_pid" "$nginx_pid"
  wrk_nice=0
  kill "${busy[@]}"
  wait "${busy[@]}" 2>/dev/null || true
fi

kill -0 "$relay_pid" 2>/dev/null || { echo "printRelay is gone" >&2; exit 1; }
echo "(numbers on a shared 2-core machine are noisy: compare within a run)"
