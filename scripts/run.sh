#!/usr/bin/env bash
# Installs what printRelay needs, builds it and runs it.
# Without a printer of the machine's own, labels go to the project's virtual label printer
# (a private CUPS with its state in /tmp/printRelay-vprinter-<uid>/); without a display, the
# program runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh run
BUILD_DIR=build bash scripts/build.sh -DPRINTRELAY_TESTS=OFF

if [ -z "${CUPS_SERVER:-}" ] && ! lpstat -a >/dev/null 2>&1; then
  # Outside the checkout: cupsd's filters run as lp, which may not enter the user's home.
  vdir=${PRINTRELAY_VPRINTER_DIR:-/tmp/printRelay-vprinter-$(id -u)}
  bash scripts/virtual-printer.sh stop "$vdir" >/dev/null 2>&1 || true
  bash scripts/virtual-printer.sh start "$vdir"
  trap 'bash "$root/scripts/virtual-printer.sh" stop "$vdir" >/dev/null 2>&1 || true' EXIT
  # shellcheck disable=SC1091
  set -a; . "$vdir/env"; set +a
  echo "printRelay: no printer on this machine; using the virtual label printer."
  echo "printRelay: printed labels land in $PRINTRELAY_JOBS_DIR"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  echo "printRelay: no display; running headless (QT_QPA_PLATFORM=$QT_QPA_PLATFORM)."
fi

echo "printRelay: starting build/printRelay (settings: build/setting.ini); Ctrl+C ends it."
build/printRelay &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
wait $pid || status=$?
wait $pid 2>/dev/null || true
exit "${status:-0}"
