#!/usr/bin/env bash
# What the job records cost a print request, through HTTP with the real program: the time from
# a /print request to its reply, one request at a time, for the program keeping its records in
# printRelay.db next to a copy whose records file cannot be opened (so it keeps none), each with
# its own virtual label printer; without and with a RequestId. Then what a Prometheus server
# scraping /metrics once a second costs /touch and /print: the same program with such a scraper
# and without one. Rounds alternate; medians.
#
# Then a flood: FLOOD requests (default 20000; 0 skips it) from 8 clients at once, each with a new
# 255-byte RequestId, a 12 KB Addr and a 200-digit OrderNO (refused before printing: too long for
# a barcode), against the program with records, and against BASE_BUILD_DIR's program when given
# (e.g. a build of an earlier revision): its memory (VmRSS) before, the most during, and 10 s
# after, and the size of its records file.
#
# Environment: ROUNDS (default 3), REQUESTS per side and round (default 30), BUILD_DIR (default
# build-bench; BUILT=1 takes the printRelay already in it as it is), FLOOD, BASE_BUILD_DIR.
# Loopback only; everything it starts is stopped on exit.
# The machine is shared: compare within one run, never across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench-common.sh
. scripts/bench-common.sh

ROUNDS=${ROUNDS:-3}
REQUESTS=${REQUESTS:-30}
BUILD_DIR=${BUILD_DIR:-build-bench}
DB_PORT=${DB_PORT:-18941}
NODB_PORT=${NODB_PORT:-18942}

[ "${BUILT:-0}" = 1 ] || bench_build "$BUILD_DIR" printRelay

bench_workspace jobs
start_relay "$WORK/db" "$BUILD_DIR" "$DB_PORT"
# A folder where the records file belongs: the program reports it once and keeps no records.
mkdir -p "$WORK/nodb/app/printRelay.db"
start_relay "$WORK/nodb" "$BUILD_DIR" "$NODB_PORT"
grep -q 'printRelay.db' "$WORK/nodb/relay.log" ||
  { echo "the copy without records did not report its file" >&2; exit 1; }

# median_ms PORT TAG WITH_ID -> median reply time in ms of REQUESTS sequential /print requests
median_ms() {
  local i id times=()
  for i in $(seq "$REQUESTS"); do
    id=
    [ "$3" = 1 ] && id="&RequestId=$2-$i"
    times+=("$(curl -s -o /dev/null -w '%{time_total}' \
      "http://127.0.0.1:$1/print?OrderNO=$2-$i&SumPcs=1&CurPcs=1$id")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {printf "%.2f", a[int((NR + 1) / 2)] * 1000}'
}

for with_id in 0 1; do
  label="no RequestId"
  [ "$with_id" = 1 ] && label="with a RequestId"
  echo "== /print, $REQUESTS requests one at a time per side and round, $label"
  printf '%-6s %12s %12s %8s  %s\n' round 'records ms' 'none ms' ratio 'load 1/5/15'
  for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
      db=$(median_ms "$DB_PORT" "d$with_id$round" "$with_id")
      nodb=$(median_ms "$NODB_PORT" "n$with_id$round" "$with_id")
    else
      nodb=$(median_ms "$NODB_PORT" "n$with_id$round" "$with_id")
      db=$(median_ms "$DB_PORT" "d$with_id$round" "$with_id")
    fi
    printf '%-6s %12s %12s %7.2fx  %s\n' "$round" "$db" "$nodb" \
      "$(awk -v a="$db" -v b="$nodb" 'BEGIN {print a / b}')" "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
# median_touch_ms PORT -> median reply time in ms of REQUESTS sequential /touch requests
median_touch_ms() {
  local i times=()
  for i in $(seq "$REQUESTS"); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$1/touch")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {printf "%.3f", a[int((NR + 1) / 2)] * 1000}'
}
# A scraper as Prometheus is one: GET /metrics once a second, until stopped.
scraper_pid=
start_scraper() {
  (while :; do curl -s -o /dev/null "http://127.0.0.1:$1/metrics"; sleep 1; done) >/dev/null 2>&1 &
  scraper_pid=$!
  PIDS+=("$scraper_pid")
}
stop_scraper() { kill "$scraper_pid" 2>/dev/null; wait "$scraper_pid" 2>/dev/null || true; }

# side PORT TAG SCRAPED -> "touch_ms print_ms" with or without the scraper running
side() {
  [ "$3" = 1 ] && start_scraper "$1"
  local touch print
  touch=$(median_touch_ms "$1")
  print=$(median_ms "$1" "$2" 0)
  [ "$3" = 1 ] && stop_scraper
  echo "$touch $print"
}
echo "== a scraper of /metrics at 1 Hz vs none, $REQUESTS requests one at a time per side and round"
printf '%-6s %14s %12s %8s %14s %12s %8s  %s\n' round 'touch scraped' 'touch none' ratio \
  'print scraped' 'print none' ratio 'load 1/5/15'
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then
    read -r st sp < <(side "$DB_PORT" "s$round" 1)
    read -r nt np < <(side "$DB_PORT" "u$round" 0)
  else
    read -r nt np < <(side "$DB_PORT" "u$round" 0)
    read -r st sp < <(side "$DB_PORT" "s$round" 1)
  fi
  printf '%-6s %14s %12s %7.2fx %14s %12s %7.2fx  %s\n' "$round" "$st" "$nt" \
    "$(awk -v a="$st" -v b="$nt" 'BEGIN {print a / b}')" "$sp" "$np" \
    "$(awk -v a="$sp" -v b="$np" 'BEGIN {print a / b}')" "$(cut -d' ' -f1-3 /proc/loadavg)"
done

FLOOD=${FLOOD:-20000}
FLOOD_PORT=${FLOOD_PORT:-18943}
BASE_FLOOD_PORT=${BASE_FLOOD_PORT:-18944}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# flood NAME BUILD_DIR PORT: one line of figures for a fresh copy of BUILD_DIR's program.
flood() {
  local pid before peak after sampler size
  start_relay "$WORK/flood-$1" "$2" "$3"
  pid=$relay_pid
  sleep 2
  before=$(rss_kib "$pid")
  echo "$before" >"$WORK/flood-$1/peak"
  (
    while kill -0 "$pid" 2>/dev/null; do
      now=$(rss_kib "$pid") || break
      [ "$now" -gt "$(cat "$WORK/flood-$1/peak")" ] && echo "$now" >"$WORK/flood-$1/peak"
      sleep 0.5
    done
  ) &
  sampler=$!
  python3 - "$3" "$FLOOD" <<'PY'
import http.client, sys, threading
port, total = int(sys.argv[1]), int(sys.argv[2])
addr = "A" * 12 * 1024
order = "7" * 200
lock = threading.Lock()
next_index = [0]
def client():
    while True:
        with lock:
            i = next_index[0]
            next_index[0] += 1
        if i >= total:
            return
        rid = ("flood-%d-" % i).ljust(255, "x")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("GET", "/print?Code=C&Addr=%s&OrderNO=%s&SumPcs=1&CurPcs=1&RequestId=%s"
                     % (addr, order, rid), headers={"Connection": "close"})
        conn.getresponse().read()
        conn.close()
threads = [threading.Thread(target=client) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
PY
  sleep 10
  after=$(rss_kib "$pid")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(cat "$WORK/flood-$1/peak")
  size=$(du -cb "$WORK/flood-$1/app/printRelay.db"* | awk 'END {print $1}')
  printf '%-10s %10s %10s %10s %12s\n' "$1" "$((before / 1024))" "$((peak / 1024))" \
    "$((after / 1024))" "$((size / 1024 / 1024))"
}

if [ "$FLOOD" -gt 0 ]; then
  echo "== flood: $FLOOD refused /print requests, each with a new RequestId, from 8 clients"
  printf '%-10s %10s %10s %10s %12s\n' program 'before MB' 'most MB' 'after MB' 'records MB'
  flood this "$BUILD_DIR" "$FLOOD_PORT"
  if [ -n "${BASE_BUILD_DIR:-}" ]; then flood base "$BASE_BUILD_DIR" "$BASE_FLOOD_PORT"; fi
fi

for pid in "${RELAY_PIDS[@]}"; do
  kill -0 "$pid" 2>/dev/null || { echo "printRelay is gone" >&2; exit 1; }
done
echo "(numbers on a shared 2-core machine are noisy: compare within a run)"
