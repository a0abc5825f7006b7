#!/usr/bin/env bash
# /touch over HTTPS: the real program's HTTPS listener against nginx serving the same reply with
# the same certificate (the station's own, made by the program at start), in alternating rounds
# of wrk, a new connection and a full TLS handshake per request as one-request clients make them.
#
# Environment: DURATION (wrk run, default 10s), ROUNDS (default 3), BUILD_DIR (default
# build-bench). Loopback only. The machine is shared: compare within one run, never across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench-common.sh
. scripts/bench-common.sh

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
BUILD_DIR=${BUILD_DIR:-build-bench}
RELAY_PORT=${RELAY_PORT:-18911}
RELAY_HTTPS_PORT=${RELAY_HTTPS_PORT:-18912}
NGINX_PORT=${NGINX_PORT:-18913}

bench_build "$BUILD_DIR" printRelay

bench_workspace https

start_relay "$WORK" "$BUILD_DIR" "$RELAY_PORT" "HttpsPort=$RELAY_HTTPS_PORT"$'\n'
wait_for_port "$RELAY_HTTPS_PORT" "$relay_pid"
CERT="$WORK/app/printRelay-https.crt"
KEY="$WORK/app/printRelay-https.key"

# nginx with the same certificate and TLS versions, its defaults otherwise.
start_nginx_touch "$WORK" "$NGINX_PORT" ssl \
  "ssl_certificate $CERT; ssl_certificate_key $KEY; ssl_protocols TLSv1.2 TLSv1.3;"
nginx_pid=${PIDS[-1]}
wait_for_port "$NGINX_PORT"

# Both must answer alike, with the same certificate, before they are compared.
for port in "$RELAY_HTTPS_PORT" "$NGINX_PORT"; do
  curl -s --cacert "$CERT" "https://127.0.0.1:$port/touch" | cmp -s - <(printf '%s' "$TOUCH_BODY") ||
    { echo "port $port does not answer /touch over HTTPS with the certificate" >&2; exit 1; }
done

run_wrk() {
  local out
  out=$(wrk -t2 -c64 -d"$DURATION" --latency -H 'Connection: close' "https://127.0.0.1:$2/touch")
  echo "$out" >>"$WORK/wrk-$1.log"
  wrk_summary "$out"
}

echo "== HTTPS /touch, wrk -t2 -c64 -d$DURATION, Connection: close ($ROUNDS rounds, alternating)"
touch_rounds "$RELAY_HTTPS_PORT" "$NGINX_PORT" "$relay_pid" "$nginx_pid"

kill -0 "$relay_pid" 2>/dev/null || { echo "printRelay is gone" >&2; exit 1; }
echo "(numbers on a shared 2-core machine are noisy: compare within a run)"
