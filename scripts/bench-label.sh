#!/usr/bin/env bash
# Per-label printing benchmark against the virtual label printer: BeginDoc..EndDoc of a
# production label next to `lp` of the same pre-rendered page, and the rendering alone.
#   scripts/bench-label.sh [ROUNDS]     (default 20)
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
bash scripts/virtual-printer.sh start "$work/vp" >/dev/null
# shellcheck disable=SC1091
. "$work/vp/env"
export HOME="$work"  # no lpoptions of the user's

"$BUILD_DIR/bench/label/label_print_bench" 1 "$ROUNDS" "$work/label.pdf"
if command -v hyperfine >/dev/null; then
  echo "== cross-check: lp of the same PDF with hyperfine"
  hyperfine -N --warmup 2 --runs "$ROUNDS" "lp -s -d Label_Printer_2 $work/label.pdf" 2>/dev/null |
    grep -E 'Time|Range'
fi
