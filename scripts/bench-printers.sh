#!/usr/bin/env bash
# Several printers benchmark, with the real program and the virtual label printers; both parts
# side by side in one run, rounds alternating, medians:
#  1. four slow printers (PACE seconds per label, a thermal printer's pace for an 83 mm label):
#     four callers each send a /batchprint of BATCH labels with Wait=printed, each to its own
#     printer, against the same four callers all sending to one printer. Labels out per second,
#     from the first request until every reply has come and every label is out of its printer.
#     Each slow printer is a network printer on a socket: it takes a job's bytes at once and
#     closes the connection PACE seconds later, and CUPS starts the queue's next job only then
#     (virtual-printer.sh --print-seconds).
#  2. two fast printers: two batches of BATCH labels to the two printers at once against one
#     batch alone; the time until the replies.
#
# Environment: PARTS (default "1 2": which of the two to run), ROUNDS (default 3), BATCH (default 20), PACE (default 0.7), BUILD_DIR (default
# build-bench-print; BUILT=1 takes the printRelay already built there), RELAY_PORT (default
# 18941, and the port after it). Loopback only; everything it starts is stopped on exit.
# The machine is shared: compare within one run, never across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench-common.sh
. scripts/bench-common.sh

PARTS=${PARTS:-1 2}
ROUNDS=${ROUNDS:-3}
BATCH=${BATCH:-20}
PACE=${PACE:-0.7}
BUILD_DIR=${BUILD_DIR:-build-bench-print}
RELAY_PORT=${RELAY_PORT:-18941}
CALLERS=4
LIMIT_S=600
SELECTED=Label_Printer_2  # what printer index 1 selects

[ "${BUILT:-0}" = 1 ] || bench_build "$BUILD_DIR" printRelay
bench_workspace printers

now_us() { echo "${EPOCHREALTIME/./}"; }
SLOW_PORT=$RELAY_PORT
FAST_PORT=$((RELAY_PORT + 1))
part() { [[ " $PARTS " == *" $1 "* ]]; }
if part 1; then
  VIRTUAL_PRINTER_OPTIONS="--label-queues=$CALLERS --print-seconds=$PACE" \
    start_relay "$WORK/slow" "$BUILD_DIR" "$SLOW_PORT" "" $'Allowed=*\n'
fi
if part 2; then
  VIRTUAL_PRINTER_OPTIONS="" start_relay "$WORK/fast" "$BUILD_DIR" "$FAST_PORT" "" $'Allowed=*\n'
fi

FIELDS="Supplier=%E5%8D%8E%E5%8D%97%E4%BE%9B%E5%BA%94%E5%95%86&Code=SZ-0815"
FIELDS+="&Member=%E5%BC%A0%E4%B8%89&Area=%E5%8D%8E%E5%8D%97&SumPcs=$BATCH"

out_labels() {  # out_labels VP_DIR: labels every printer of it has finished
  local files
  shopt -s nullglob
  files=("$1"/jobs/Label_Printer_*/*.prn)
  shopt -u nullglob
  echo "${#files[@]}"
}

# batches PORT ORDER QUEUE... : one /batchprint per queue, all at once; fails unless each is
# answered printed.
batches() {
  local port=$1 order=$2 queue pids=() i=0 wait=
  shift 2
  [ "$port" = "$SLOW_PORT" ] && wait="&Wait=printed&WaitSeconds=$LIMIT_S"
  for queue in "$@"; do
    i=$((i + 1))
    curl -sf -m "$LIMIT_S" -o "$WORK/reply-$i" \
      "http://127.0.0.1:$port/batchprint?$FIELDS&OrderNO=$order-$i&Printer=$queue$wait" &
    pids+=("$!")
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}"; done
  for ((i = 1; i <= $#; i++)); do grep -q '"code":10000' "$WORK/reply-$i"; done
}

# slow_round ORDER QUEUE...: seconds until every reply and every label is out
slow_round() {
  local start want deadline
  want=$(($(out_labels "$WORK/slow/vp") + CALLERS * BATCH))
  start=$(now_us)
  deadline=$((start + LIMIT_S * 1000000))
  batches "$SLOW_PORT" "$@"
  while [ "$(out_labels "$WORK/slow/vp")" -lt "$want" ]; do
    [ "$(now_us)" -lt "$deadline" ] || { echo "labels missing" >&2; return 1; }
    sleep 0.05
  done
  awk -v us=$(($(now_us) - start)) 'BEGIN { printf "%.2f", us / 1e6 }'
}

fast_round() {  # fast_round ORDER QUEUE...: seconds until every reply
  local start
  start=$(now_us)
  batches "$FAST_PORT" "$@"
  awk -v us=$(($(now_us) - start)) 'BEGIN { printf "%.2f", us / 1e6 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

four=() one=() two=() alone=()
all_printers=()
for ((q = 1; q <= CALLERS; q++)); do all_printers+=("Label_Printer_$q"); done
for ((r = 1; r <= ROUNDS; r++)); do
  if part 1; then
    four+=("$(slow_round "F$r" "${all_printers[@]}")")
    # shellcheck disable=SC2046
    one+=("$(slow_round "O$r" $(printf "$SELECTED %.0s" $(seq $CALLERS)))")
    echo "round $r: $((CALLERS * BATCH)) labels on $CALLERS printers ${four[-1]} s, on one ${one[-1]} s"
  fi
  if part 2; then
    two+=("$(fast_round "T$r" Label_Printer_1 Label_Printer_2)")
    alone+=("$(fast_round "A$r" "$SELECTED")")
    echo "round $r: 2 x $BATCH on two fast printers ${two[-1]} s, $BATCH alone ${alone[-1]} s"
  fi
done
if part 1; then
  t4=$(printf '%s\n' "${four[@]}" | median)
  t1=$(printf '%s\n' "${one[@]}" | median)
  awk -v t4="$t4" -v t1="$t1" -v n=$((CALLERS * BATCH)) -v c=$CALLERS 'BEGIN {
    printf "labels out per second: %d printers %.2f, one printer %.2f: %.2fx (limit %dx)\n", c, n / t4, n / t1, t1 / t4, c
  }'
fi
if part 2; then
  t2=$(printf '%s\n' "${two[@]}" | median)
  ta=$(printf '%s\n' "${alone[@]}" | median)
  awk -v t2="$t2" -v ta="$ta" 'BEGIN {
    printf "two batches on two fast printers at once: %.2fx the time of one batch alone\n", t2 / ta
  }'
fi
