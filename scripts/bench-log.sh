#!/usr/bin/env bash
# What the request log costs /touch: this tree's program (log on, the default) against the build
# of REF (default: the commit before the request log was added), both as they ship (offscreen,
# with the virtual label printer), under wrk in alternating rounds of one run. /touch itself is
# never logged; the rounds show that the log's hook in front of the handler costs nothing there.
#
# Environment: DURATION (wrk run, default 10s), ROUNDS (default 4), REF, BUILD_DIR (default
# build-bench), REF_BUILD_DIR (default build-bench-ref). Loopback only. The machine is shared:
# compare the two within one run, never across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=bench-common.sh
. scripts/bench-common.sh

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-4}
BUILD_DIR=${BUILD_DIR:-build-bench}
REF_BUILD_DIR=${REF_BUILD_DIR:-build-bench-ref}
REF=${REF:-$(git log -1 --format=%H --diff-filter=A -- app/request_log.cpp)^}
LOG_PORT=${LOG_PORT:-18911}
REF_PORT=${REF_PORT:-18912}

bash scripts/install-deps.sh bench

bench_workspace log
bench_extra_cleanup() {
  git -C "$BENCH_ROOT" worktree remove --force "$WORK/ref-src" >/dev/null 2>&1 || true
}

build() {  # build SOURCE_DIR BUILD_DIR
  cmake -S "$1" -B "$2" -DPRINTRELAY_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$2" -j2 --target printRelay >/dev/null
}
echo "== build (Release): this tree, and $(git log -1 --format='%h %s' "$REF" | cut -c1-70)"
build . "$BUILD_DIR"
git worktree add --detach "$WORK/ref-src" "$REF" >/dev/null 2>&1
build "$WORK/ref-src" "$root/$REF_BUILD_DIR"

mkdir -p "$WORK/log" "$WORK/ref"
start_relay "$WORK/log" "$BUILD_DIR" "$LOG_PORT"
start_relay "$WORK/ref" "$REF_BUILD_DIR" "$REF_PORT"
# The log is on in this tree's copy: a print request makes its line.
curl -s "http://127.0.0.1:$LOG_PORT/print?OrderNO=BENCH-1&SumPcs=1&CurPcs=1" >/dev/null
grep -q ' /print order="BENCH-1" labels=1 ' "$WORK/log/relay.log" ||
  { echo "the request log is not on" >&2; cat "$WORK/log/relay.log" >&2; exit 1; }

run_wrk() {  # run_wrk PORT -> "req/s p50_ms p99_ms max_ms errors"
  wrk_summary "$(wrk -t2 -c64 -d"$DURATION" --latency -H 'Connection: close' \
    "http://127.0.0.1:$1/touch")"
}
echo "== /touch, wrk -t2 -c64 -d$DURATION, Connection: close ($ROUNDS rounds, alternating)"
printf '%-6s %-10s %12s %10s %10s  %s\n' round build 'req/s' 'p50 ms' 'p99 ms' errors
log_sum=0 ref_sum=0
for round in $(seq "$ROUNDS"); do
  order="log ref"
  [ $((round % 2)) -eq 0 ] && order="ref log"
  for side in $order; do
    port=$LOG_PORT
    [ "$side" = ref ] && port=$REF_PORT
    read -r rps p50 p99 _ errors < <(run_wrk "$port")
    printf '%-6s %-10s %12s %10s %10s  %s\n' "$round" "$side" "$rps" "$p50" "$p99" "$errors"
    if [ "$side" = log ]; then
      log_sum=$(awk -v a="$log_sum" -v b="$rps" 'BEGIN {print a + b}') log_p99=$p99
    else
      ref_sum=$(awk -v a="$ref_sum" -v b="$rps" 'BEGIN {print a + b}') ref_p99=$p99
    fi
  done
  awk -v a="$log_p99" -v b="$ref_p99" -v k="$round" 'BEGIN {
    printf "round %d: p99 with the log %.2fx the reference\n", k, a / b }'
done
awk -v a="$log_sum" -v b="$ref_sum" 'BEGIN {
  printf "req/s ratio with the log / reference (sum over rounds): %.2fx\n", a / b }'
echo "(numbers on a shared 2-core machine are noisy: compare within a run)"
