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
# 18941, and the three ports after it). REFERENCE_BUILD_DIR: a folder holding another build's
# printRelay (e.g. of main before a change), run beside this one with printers of its own, its
# rounds alternating with this build's, and its figures printed after this build's.
# Loopback only; everything it starts is stopped on exit.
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
part() { [[ " $PARTS " == *" $1 "* ]]; }
# Each build under test: its name, its folder, and the ports of its slow and fast stations.
BUILDS=(this)
declare -A DIR_OF=([this]=$BUILD_DIR) SLOW_PORT_OF=([this]=$RELAY_PORT)
declare -A FAST_PORT_OF=([this]=$((RELAY_PORT + 1)))
if [ -n "${REFERENCE_BUILD_DIR:-}" ]; then
  BUILDS+=(reference)
  DIR_OF[reference]=$REFERENCE_BUILD_DIR
  SLOW_PORT_OF[reference]=$((RELAY_PORT + 2))
  FAST_PORT_OF[reference]=$((RELAY_PORT + 3))
fi
SLOW_PORTS=" ${SLOW_PORT_OF[*]} "
for build in "${BUILDS[@]}"; do
  if part 1; then
    VIRTUAL_PRINTER_OPTIONS="--label-queues=$CALLERS --print-seconds=$PACE" \
      start_relay "$WORK/slow-$build" "${DIR_OF[$build]}" "${SLOW_PORT_OF[$build]}" "" $'Allowed=*\n'
  fi
  if part 2; then
    VIRTUAL_PRINTER_OPTIONS="" start_relay "$WORK/fast-$build" "${DIR_OF[$build]}" \
      "${FAST_PORT_OF[$build]}" "" $'Allowed=*\n'
  fi
done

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
  [[ "$SLOW_PORTS" == *" $port "* ]] && wait="&Wait=printed&WaitSeconds=$LIMIT_S"
  for queue in "$@"; do
    i=$((i + 1))
    curl -sf -m "$LIMIT_S" -o "$WORK/reply-$i" \
      "http://127.0.0.1:$port/batchprint?$FIELDS&OrderNO=$order-$i&Printer=$queue$wait" &
    pids+=("$!")
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}"; done
  for ((i = 1; i <= $#; i++)); do grep -q '"code":10000' "$WORK/reply-$i"; done
}

# slow_round BUILD ORDER QUEUE...: seconds until every reply and every label is out
slow_round() {
  local start want deadline build=$1
  shift
  want=$(($(out_labels "$WORK/slow-$build/vp") + CALLERS * BATCH))
  start=$(now_us)
  deadline=$((start + LIMIT_S * 1000000))
  batches "${SLOW_PORT_OF[$build]}" "$@"
  while [ "$(out_labels "$WORK/slow-$build/vp")" -lt "$want" ]; do
    [ "$(now_us)" -lt "$deadline" ] || { echo "labels missing" >&2; return 1; }
    sleep 0.05
  done
  awk -v us=$(($(now_us) - start)) 'BEGIN { printf "%.2f", us / 1e6 }'
}

fast_round() {  # fast_round BUILD ORDER QUEUE...: seconds until every reply
  local start build=$1
  shift
  start=$(now_us)
  batches "${FAST_PORT_OF[$build]}" "$@"
  awk -v us=$(($(now_us) - start)) 'BEGIN { printf "%.2f", us / 1e6 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median_of() { tr -s ' ' '\n' <<<"$1" | grep . | median; }  # median_of "1.2 3.4 ..."


declare -A four one two alone  # per build: the rounds' seconds, space-separated
all_printers=()
for ((q = 1; q <= CALLERS; q++)); do all_printers+=("Label_Printer_$q"); done
for ((r = 1; r <= ROUNDS; r++)); do
  for build in "${BUILDS[@]}"; do
    if part 1; then
      t4=$(slow_round "$build" "F$r" "${all_printers[@]}")
      # shellcheck disable=SC2046
      t1=$(slow_round "$build" "O$r" $(printf "$SELECTED %.0s" $(seq $CALLERS)))
      four[$build]+="$t4 "
      one[$build]+="$t1 "
      echo "round $r, $build build: $((CALLERS * BATCH)) labels on $CALLERS printers $t4 s, on one $t1 s"
    fi
    if part 2; then
      t2=$(fast_round "$build" "T$r" Label_Printer_1 Label_Printer_2)
      ta=$(fast_round "$build" "A$r" "$SELECTED")
      two[$build]+="$t2 "
      alone[$build]+="$ta "
      echo "round $r, $build build: 2 x $BATCH on two fast printers $t2 s, $BATCH alone $ta s"
    fi
  done
done
for build in "${BUILDS[@]}"; do
  if part 1; then
    t4=$(median_of "${four[$build]}")
    t1=$(median_of "${one[$build]}")
    awk -v b="$build" -v t4="$t4" -v t1="$t1" -v n=$((CALLERS * BATCH)) -v c=$CALLERS 'BEGIN {
      printf "%s build: labels out per second: %d printers %.2f, one printer %.2f: %.2fx (limit %dx)\n", b, c, n / t4, n / t1, t1 / t4, c
    }'
  fi
  if part 2; then
    t2=$(median_of "${two[$build]}")
    ta=$(median_of "${alone[$build]}")
    awk -v b="$build" -v t2="$t2" -v ta="$ta" 'BEGIN {
      printf "%s build: two batches on two fast printers at once: %.2fx the time of one batch alone\n", b, t2 / ta
    }'
  fi
done
