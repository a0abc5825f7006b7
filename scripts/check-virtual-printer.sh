#!/usr/bin/env bash
# Starts several virtual printers at the same moment, again and again, and checks that each one
# is whole: its cupsd and simulators hold their own ports, and a job sent to each of its queues
# lands in that instance's own jobs folder and nowhere else.
#
#   check-virtual-printer.sh [ROUNDS] [PARALLEL]     defaults: 20 rounds of 3
set -uo pipefail

ROUNDS=${1:-20}
PARALLEL=${2:-3}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VP="$HERE/virtual-printer.sh"
JOB_LIMIT_S=20

WORK=$(mktemp -d /tmp/check-vp.XXXXXX)
chmod 0755 "$WORK"  # cupsd's filters run as lp when we are root
trap 'for d in "$WORK"/*/; do bash "$VP" stop "$d" >/dev/null 2>&1; done; rm -rf "$WORK"' EXIT

# A one-page PDF with a correct cross-reference table.
make_pdf() {
  local objs=(
    "<< /Type /Catalog /Pages 2 0 R >>"
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 510 235] /Contents 4 0 R >>"
    "<< /Length 22 >>
stream
0 0 m 100 100 l S
endstream"
  )
  local out="%PDF-1.4"$'\n' offsets=() i
  for i in "${!objs[@]}"; do
    offsets+=("${#out}")
    out+="$((i + 1)) 0 obj"$'\n'"${objs[$i]}"$'\n'"endobj"$'\n'
  done
  local xref=${#out}
  out+="xref"$'\n'"0 $((${#objs[@]} + 1))"$'\n'"0000000000 65535 f "$'\n'
  for i in "${offsets[@]}"; do out+="$(printf '%010d 00000 n ' "$i")"$'\n'; done
  out+="trailer"$'\n'"<< /Size $((${#objs[@]} + 1)) /Root 1 0 R >>"$'\n'
  out+="startxref"$'\n'"$xref"$'\n'"%%EOF"$'\n'
  printf '%s' "$out" >"$1"
}

pdf_count() { find "$1" -maxdepth 1 -name '*.pdf' 2>/dev/null | wc -l; }

# Everything one instance must show after its start; prints what is wrong.
check_instance() {
  local dir=$1 tag=$2 queue pid port deadline
  pid=$(cat "$dir/run/cupsd.pid") port=$(cat "$dir/run/cupsd.port")
  ss -ltnpH "sport = :$port" | grep -F "127.0.0.1:$port " | grep -qF "pid=$pid," ||
    echo "$tag: cupsd $pid does not hold its port $port"
  for queue in Label_Printer_1 Label_Printer_2; do
    pid=$(cat "$dir/run/ippeveprinter-$queue.pid") port=$(cat "$dir/run/$queue.port")
    ss -ltnpH "sport = :$port" | grep -F "127.0.0.1:$port " | grep -qF "pid=$pid," ||
      echo "$tag: ippeveprinter for $queue ($pid) does not hold its port $port"
    (
      # shellcheck disable=SC1091
      . "$dir/env"
      HOME=$dir lp -d "$queue" -t "$tag-$queue" "$WORK/label.pdf" >/dev/null 2>"$dir/lp.err"
    ) || echo "$tag: lp to $queue failed: $(cat "$dir/lp.err")"
  done
  deadline=$((SECONDS + JOB_LIMIT_S))
  for queue in Label_Printer_1 Label_Printer_2; do
    while [ "$(pdf_count "$dir/jobs/$queue")" -lt 1 ] && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.05
    done
    [ "$(pdf_count "$dir/jobs/$queue")" -eq 1 ] ||
      echo "$tag: $queue has $(pdf_count "$dir/jobs/$queue") job files instead of 1"
  done
}

make_pdf "$WORK/label.pdf"
failures=0
for ((round = 1; round <= ROUNDS; round++)); do
  starters=()
  for ((i = 1; i <= PARALLEL; i++)); do
    bash "$VP" start "$WORK/$i" >"$WORK/$i.out" 2>&1 &
    starters+=($!)
  done
  problems=""
  for i in "${!starters[@]}"; do
    wait "${starters[$i]}" || problems+="round $round instance $((i + 1)): start failed: $(cat "$WORK/$((i + 1)).out")"$'\n'
  done
  if [ -z "$problems" ]; then
    checkers=()
    for ((i = 1; i <= PARALLEL; i++)); do
      check_instance "$WORK/$i" "round $round instance $i" >"$WORK/$i.check" &
      checkers+=($!)
    done
    wait "${checkers[@]}"
    for ((i = 1; i <= PARALLEL; i++)); do problems+=$(cat "$WORK/$i.check"); done
  fi
  for ((i = 1; i <= PARALLEL; i++)); do
    bash "$VP" stop "$WORK/$i" >/dev/null 2>&1
    rm -rf "${WORK:?}/$i"
  done
  if [ -n "$problems" ]; then
    failures=$((failures + 1))
    echo "$problems"
  fi
done
echo "$ROUNDS rounds of $PARALLEL parallel virtual printers: $failures failed"
[ "$failures" -eq 0 ]
