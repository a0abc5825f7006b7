#!/usr/bin/env bash
# Per-label printing benchmark: BeginDoc..EndDoc of a production label (the time to the job
# accepted by CUPS) next to `lp` of the same pre-rendered page to the same queue, in turns, and the
# rendering alone, on three queues in one run:
#   Label_Printer_2  the virtual IPP Everywhere label printer: a PDF page
#   Driver_ZPL_8in   CUPS's own ZPL driver (sample.drv, rastertolabel): a PDF page
#   Raw_Label        a raw queue on socket://127.0.0.1, as a network printer without a driver:
#                    the label in TSPL (lp -o raw of the same bytes for the reference)
#   scripts/bench-label.sh [ROUNDS]     (default 20)
# Loopback only. Compare within one run, never across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-20}
BUILD_DIR=${BUILD_DIR:-build-bench}

bash scripts/install-deps.sh bench

cmake -S . -B "$BUILD_DIR" -DPRINTRELAY_PARTS="assets;label" -DPRINTRELAY_TESTS=OFF \
  -DPRINTRELAY_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target label_print_bench >/dev/null

work=$(mktemp -d)
# cupsd runs its filters as lp, which must reach the printer folder inside.
chmod 0755 "$work"
trap 'bash scripts/virtual-printer.sh stop "$work/vp"; rm -rf "$work"' EXIT
bash scripts/virtual-printer.sh start "$work/vp" --drivers --raw >/dev/null
# shellcheck disable=SC1091
. "$work/vp/env"
export HOME="$work"  # no lpoptions of the user's

echo "== virtual IPP Everywhere label printer"
"$BUILD_DIR/bench/label/label_print_bench" Label_Printer_2 "$ROUNDS" "$work/label.pdf"
echo "== CUPS's ZPL driver, 8-inch printer loaded with 180 x 83 mm labels"
"$BUILD_DIR/bench/label/label_print_bench" Driver_ZPL_8in "$ROUNDS" "$work/zpl-label.pdf"
echo "== raw queue, the label in TSPL"
"$BUILD_DIR/bench/label/label_print_bench" Raw_Label "$ROUNDS" "$work/label.tspl" TSPL
if command -v hyperfine >/dev/null; then
  echo "== cross-check: lp of the same PDF with hyperfine"
  hyperfine -N --warmup 2 --runs "$ROUNDS" "lp -s -d Label_Printer_2 $work/label.pdf" 2>/dev/null |
    grep -E 'Time|Range'
fi
