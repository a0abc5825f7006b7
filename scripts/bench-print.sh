#!/usr/bin/env bash
# Print hand-off benchmark against the virtual label printer, with the real program:
#  1. labels per second for one /batchprint of BATCH labels, from the request until its reply has
#     arrived and every job file of the batch is complete (.prn present), next to the queue's own
#     floor in the same run: `lp` of BATCH copies of the same label, pre-rendered by the program
#     itself, one lp per label in sequence, waited for the same way. Rounds alternate; medians.
#     Beside it a figure derived, not measured: the batch's time less its fixed pauses.
#  2. /touch p99 under wrk while such a batch runs, next to /touch p99 with nothing printing (and,
#     as a control, while lp spools the same labels, to show what the machine alone adds).
#
# Environment: ROUNDS (default 3), BATCH (default 50), BUILD_DIR (default build-bench-print),
# RELAY_PORT (default 18931). Loopback only; everything it starts is stopped on exit.
# The machine is shared: compare within one run, never across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench-common.sh
. scripts/bench-common.sh

ROUNDS=${ROUNDS:-3}
BATCH=${BATCH:-50}
BUILD_DIR=${BUILD_DIR:-build-bench-print}
RELAY_PORT=${RELAY_PORT:-18931}
PAUSE_S=0.1       # the program's fixed pause after every label
LIMIT_S=180       # a batch or an lp run that takes longer than this is a failure, not a number
QUEUE=Label_Printer_2  # what a fresh settings file's printer index 1 selects

bench_build "$BUILD_DIR" printRelay

bench_workspace print

now_us() { echo "${EPOCHREALTIME/./}"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

start_relay "$WORK" "$BUILD_DIR" "$RELAY_PORT"
JOBS="$PRINTRELAY_JOBS_DIR/$QUEUE"
curl -sf -m 5 "http://127.0.0.1:$RELAY_PORT/touch" >/dev/null

complete_jobs() {  # number of finished jobs in the queue's folder
  local files
  shopt -s nullglob
  files=("$JOBS"/*.prn)
  shopt -u nullglob
  echo "${#files[@]}"
}

wait_jobs() {  # wait_jobs COUNT DEADLINE_US
  while [ "$(complete_jobs)" -lt "$1" ]; do
    [ "$(now_us)" -lt "$2" ] || { echo "only $(complete_jobs) of $1 jobs complete" >&2; return 1; }
    sleep 0.01
  done
}

# One label's fields: percent-encoded UTF-8 texts, as a warehouse system sends them.
FIELDS="Supplier=%E5%8D%8E%E5%8D%97%E4%BE%9B%E5%BA%94%E5%95%86&Code=SZ-0815"
FIELDS+="&Member=%E5%BC%A0%E4%B8%89%E4%BA%94%E9%87%91%E5%BA%97"
FIELDS+="&Addr=%E6%B7%B1%E5%9C%B3%E5%B8%82%E5%8D%97%E5%B1%B1%E5%8C%BA%E7%A7%91%E6%8A%80%E5%9B%AD88%E5%8F%B7"
FIELDS+="&Area=%E5%8D%8E%E5%8D%97&SumPcs=$BATCH"
ORDER=PR20240517001

# The reference page: the first label of the batch, printed by the program alone.
before=$(complete_jobs)
reply=$(curl -s -m 30 "http://127.0.0.1:$RELAY_PORT/print?$FIELDS&OrderNO=$ORDER-1&CurPcs=1")
[ "$reply" = '{"code":10000,"msg":"打印成功"}' ] || { echo "/print answered: $reply" >&2; exit 1; }
wait_jobs $((before + 1)) $(($(now_us) + 30000000))
pdfs=("$JOBS"/*.pdf)  # the queue is fresh: this is its only job
[ ${#pdfs[@]} -eq 1 ] || { echo "expected one job file, found: ${pdfs[*]}" >&2; exit 1; }
cp "${pdfs[0]}" "$WORK/label.pdf"
echo "reference page: $(stat -c %s "$WORK/label.pdf") bytes of PDF from the program's own /print"

# batch_round -> "seconds_to_reply seconds_to_all_complete"
batch_round() {
  local before t0 t_reply t_done reply
  before=$(complete_jobs)
  t0=$(now_us)
  reply=$(curl -s -m "$LIMIT_S" "http://127.0.0.1:$RELAY_PORT/batchprint?$FIELDS&OrderNO=$ORDER")
  t_reply=$(now_us)
  [ "$reply" = '{"code":10000,"msg":"打印成功"}' ] || { echo "/batchprint answered: $reply" >&2; return 1; }
  wait_jobs $((before + BATCH)) $((t0 + LIMIT_S * 1000000))
  t_done=$(now_us)
  awk -v a="$t0" -v r="$t_reply" -v d="$t_done" 'BEGIN { printf "%.3f %.3f\n", (r - a) / 1e6, (d - a) / 1e6 }'
}

# lp_round -> seconds from the first lp until every job is complete
lp_round() {
  local before t0 i
  before=$(complete_jobs)
  t0=$(now_us)
  for ((i = 0; i < BATCH; i++)); do
    lp -s -d "$QUEUE" "$WORK/label.pdf"
  done
  wait_jobs $((before + BATCH)) $((t0 + LIMIT_S * 1000000))
  awk -v a="$t0" -v d="$(now_us)" 'BEGIN { printf "%.3f\n", (d - a) / 1e6 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== $BATCH labels: /batchprint (one request) and $BATCH x lp of the same page, $ROUNDS round(s), alternating"
printf '%-6s %-11s %10s %10s %10s  %s\n' round what 'reply s' 'done s' 'labels/s' 'load 1/5/15'
relay_times=()
lp_times=()
for round in $(seq "$ROUNDS"); do
  # Alternate which goes first, so neither always follows the other's backlog in CUPS.
  order="relay lp"
  [ $((round % 2)) -eq 0 ] && order="lp relay"
  for what in $order; do
    l=$(load)
    if [ "$what" = relay ]; then
      batch_round >"$WORK/batch.out"
      read -r t_reply t_done <"$WORK/batch.out"
      relay_times+=("$t_done")
      printf '%-6s %-11s %10s %10s %10.2f  %s\n' "$round" /batchprint "$t_reply" "$t_done" \
        "$(awk -v n="$BATCH" -v t="$t_done" 'BEGIN { print n / t }')" "$l"
    else
      t_done=$(lp_round)
      lp_times+=("$t_done")
      printf '%-6s %-11s %10s %10s %10.2f  %s\n' "$round" "lp x$BATCH" - "$t_done" \
        "$(awk -v n="$BATCH" -v t="$t_done" 'BEGIN { print n / t }')" "$l"
    fi
  done
done
relay_med=$(printf '%s\n' "${relay_times[@]}" | median)
lp_med=$(printf '%s\n' "${lp_times[@]}" | median)
awk -v n="$BATCH" -v r="$relay_med" -v l="$lp_med" -v p="$PAUSE_S" 'BEGIN {
  printf "medians: /batchprint %.3f s = %.2f labels/s; lp %.3f s = %.2f labels/s; ratio %.2fx the lp floor\n",
    r, n / r, l, n / l, l / r
  rp = r - n * p
  # Not measured: the pauses are subtracted as if nothing else went on during them, so this is
  # an upper bound on what the hand-off alone would reach.
  printf "derived, not measured: pauses subtracted as if nothing overlapped them (%.3f s - %d x %.1f s = %.3f s): at most %.2f labels/s; at most %.2fx the lp floor\n",
    r, n, p, rp, n / rp, l / rp }'

# touch_wrk SECONDS LOGNAME -> "req/s p50_ms p99_ms max_ms errors"
touch_wrk() {
  local out
  out=$(timeout $(($1 + 30)) wrk -t2 -c16 -d"$1"s --timeout 10s --latency -H 'Connection: close' \
    "http://127.0.0.1:$RELAY_PORT/touch")
  echo "$out" >>"$WORK/wrk-$2.log"
  wrk_summary "$out"
}

# As long as a batch takes here, whole seconds.
WRK_S=$(awk -v r="$relay_med" 'BEGIN { s = int(r + 0.999); print (s < 1) ? 1 : s }')
echo "== /touch under wrk -t2 -c16 -d${WRK_S}s, Connection: close: idle, while a /batchprint of $BATCH runs," \
  "and while lp spools $BATCH"
printf '%-6s %-9s %10s %9s %9s %9s %9s  %-14s %s\n' round state 'req/s' 'p50 ms' 'p99 ms' 'max ms' \
  'batch s' 'load 1/5/15' errors
idle_p99=()
busy_p99=()
lp_p99=()
for round in $(seq "$ROUNDS"); do
  l=$(load)
  read -r rps p50 p99 max errors < <(touch_wrk "$WRK_S" idle)
  idle_p99+=("$p99")
  printf '%-6s %-9s %10s %9s %9s %9s %9s  %-14s %s\n' "$round" idle "$rps" "$p50" "$p99" "$max" - "$l" "$errors"

  l=$(load)
  batch_round >"$WORK/batch.out" &
  batch=$!
  read -r rps p50 p99 max errors < <(touch_wrk "$WRK_S" printing)
  wait "$batch"
  read -r _ t_done <"$WORK/batch.out"
  busy_p99+=("$p99")
  printf '%-6s %-9s %10s %9s %9s %9s %9s  %-14s %s\n' "$round" printing "$rps" "$p50" "$p99" "$max" \
    "$t_done" "$l" "$errors"

  # Control: the same spooling work done by lp, so the machine's share of the slowdown shows.
  l=$(load)
  lp_round >"$WORK/lp.out" &
  batch=$!
  read -r rps p50 p99 max errors < <(touch_wrk "$WRK_S" lp-load)
  wait "$batch"
  lp_p99+=("$p99")
  printf '%-6s %-9s %10s %9s %9s %9s %9s  %-14s %s\n' "$round" "lp x$BATCH" "$rps" "$p50" "$p99" "$max" \
    "$(cat "$WORK/lp.out")" "$l" "$errors"
done
idle_med=$(printf '%s\n' "${idle_p99[@]}" | median)
busy_med=$(printf '%s\n' "${busy_p99[@]}" | median)
lp_med=$(printf '%s\n' "${lp_p99[@]}" | median)
awk -v i="$idle_med" -v b="$busy_med" -v l="$lp_med" 'BEGIN {
  printf "median /touch p99: %.2f ms idle, %.2f ms while printing: %.2fx idle\n", i, b, b / i
  printf "(control: %.2f ms while lp spools the same labels: %.2fx idle)\n", l, l / i }'

kill -0 "$relay_pid" 2>/dev/null || { echo "printRelay is gone" >&2; exit 1; }
echo "(numbers on a shared 2-core machine are noisy: compare within a run)"
