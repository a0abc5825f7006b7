#!/usr/bin/env bash
# Installs every Debian package that building, running and testing printRelay needs.
# Safe to run again: apt skips what is already there. Needs root (or sudo).
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  qt6-base-dev qt6-base-dev-tools libqt6printsupport6 qt6-qpa-plugins
  libzint-dev libjpeg62-turbo-dev libcups2-dev libgl-dev libssl-dev libsqlite3-dev
  zlib1g-dev  # gzip-compressed label designs
  fonts-wqy-microhei fontconfig
)
RUN_PACKAGES=(
  cups cups-client cups-bsd cups-ipp-utils dbus iproute2
  xvfb xauth openbox trayer
  cups-common socat  # the virtual printer's driver queues (sample.drv) and raw-queue listener
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  xdotool x11-utils x11-apps imagemagick poppler-utils zbar-tools
  e2fsprogs util-linux procps curl netcat-openbsd
  openssl chromium  # HTTPS clients: the TLS byte tables and a real browser on a web page
  prometheus  # promtool checks the /metrics page
  glabels  # glabels-3-batch draws label designs the station's drawing is compared with
)
# Checking the Debian package (scripts/package.sh, scripts/test-package.sh).
PACKAGE_PACKAGES=(lintian desktop-file-utils curl)
BENCH_PACKAGES=(wrk hyperfine nginx-light)

want=("${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}")
case "${1:-run}" in
  run) ;;
  package) want+=("${PACKAGE_PACKAGES[@]}") ;;
  test) want+=("${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}") ;;
  bench) want+=("${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
  *) echo "usage: $0 [run|package|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# nginx and cups would start system services where an init system runs; we start our own instances.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
