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

# The [Printer] lines that name CUPS's default destination (the only queue when there is one) by
# its number in the program's list of queues, sorted by name; nothing when CUPS names neither.
default_queue_settings() {
  local queues default name index=0
  queues=$(LC_ALL=C lpstat -a 2>/dev/null | awk '{print $1}' | LC_ALL=C sort -u)
  [ -n "$queues" ] || return 0
  default=$(LC_ALL=C lpstat -d 2>/dev/null | sed -n 's/^system default destination: //p')
  [ -n "$default" ] || [ "$(wc -l <<<"$queues")" -ne 1 ] || default=$queues
  while IFS= read -r name; do
    if [ "$name" = "$default" ]; then
      printf '[Printer]\nIndex=%d\nName=%s\n' "$index" "$name"
      return 0
    fi
    index=$((index + 1))
  done <<<"$queues"
}

virtual=0
if [ -z "${CUPS_SERVER:-}" ] && ! lpstat -a >/dev/null 2>&1; then
  virtual=1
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

# The program's own default for a new file is the second queue, which is the virtual printer's
# default; on the machine's own CUPS the first start names the queue CUPS prints to.
if [ "$virtual" -eq 0 ] && [ ! -e build/setting.ini ]; then
  first=$(default_queue_settings)
  if [ -n "$first" ]; then
    printf '%s\n' "$first" >build/setting.ini
    echo "printRelay: wrote build/setting.ini for CUPS's default queue ($(sed -n 's/^Name=//p' build/setting.ini))."
  fi
fi

echo "printRelay: starting build/printRelay (settings: build/setting.ini); Ctrl+C ends it."
build/printRelay &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
wait $pid || status=$?
wait $pid 2>/dev/null || true
exit "${status:-0}"
