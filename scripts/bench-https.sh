#!/usr/bin/env bash
# /touch over HTTPS: the real program's HTTPS listener against nginx serving the same reply with
# the same certificate (the station's own, made by the program at start), in alternating rounds
# of wrk, a new connection and a full TLS handshake per request as one-request clients make them.
#
# Then a crowd: CROWD clients (default 1000; 0 skips it) that finish the handshake and then hold a
# partial 16 KiB record, against a copy with [Server] MaxBufferedMiB=8, and against
# BASE_BUILD_DIR's program when given (e.g. a build of an earlier revision): its memory (VmRSS)
# before, the most while they hold, and 10 s after they left, and how many it closed.
#
# Environment: DURATION (wrk run, default 10s), ROUNDS (default 3), BUILD_DIR (default
# build-bench; BUILT=1 takes the printRelay already in it as it is), CROWD, BASE_BUILD_DIR.
# Loopback only. The machine is shared: compare within one run, never across runs.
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

[ "${BUILT:-0}" = 1 ] || bench_build "$BUILD_DIR" printRelay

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

CROWD=${CROWD:-1000}
CROWD_PORT=${CROWD_PORT:-18914}
BASE_CROWD_PORT=${BASE_CROWD_PORT:-18916}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# crowd NAME BUILD_DIR PORT: one line of figures for a fresh copy of BUILD_DIR's program.
crowd() {
  local https=$(($3 + 1)) before most after closed
  start_relay "$WORK/crowd-$1" "$2" "$3" "HttpsPort=$https"$'\n'"MaxBufferedMiB=8"$'\n'
  wait_for_port "$https" "$relay_pid"
  sleep 1
  before=$(rss_kib "$relay_pid")
  read -r most closed < <(python3 - "$https" "$CROWD" "$relay_pid" <<'PY'
import os, resource, socket, ssl, sys, time
port, total, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def rss():
    with open("/proc/%s/status" % pid) as status:
        return max(int(l.split()[1]) for l in status if l.startswith("VmRSS:"))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
held, closed, most = [], 0, rss()
for i in range(total):
    try:
        tls = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
        # A record header announcing 16 KiB of application data, and half of it.
        os.write(tls.fileno(), b"\x17\x03\x03\x40\x00" + b"x" * 8192)
        held.append(tls)
    except OSError:
        closed += 1
    if i % 50 == 0:
        most = max(most, rss())
time.sleep(2)
most = max(most, rss())
for tls in held:
    try:
        tls.setblocking(False)
        if tls.recv(1) == b"":
            closed += 1
    except (ssl.SSLWantReadError, BlockingIOError):
        pass
    except OSError:
        closed += 1
print(most, closed)
PY
)
  sleep 10
  after=$(rss_kib "$relay_pid")
  printf '%-10s %10s %10s %10s %10s\n' "$1" "$((before / 1024))" "$((most / 1024))" \
    "$((after / 1024))" "$closed"
}

if [ "$CROWD" -gt 0 ]; then
  echo "== $CROWD TLS clients each holding a partial 16 KiB record, MaxBufferedMiB=8"
  printf '%-10s %10s %10s %10s %10s\n' program 'before MB' 'most MB' 'after MB' closed
  crowd this "$BUILD_DIR" "$CROWD_PORT"
  if [ -n "${BASE_BUILD_DIR:-}" ]; then crowd base "$BASE_BUILD_DIR" "$BASE_CROWD_PORT"; fi
fi
echo "(numbers on a shared 2-core machine are noisy: compare within a run)"
