#!/usr/bin/env bash
# Installs what the tests need, builds printRelay with its tests, runs the fuzzers for a bounded
# time, then the whole test suite. Tests start what they need themselves (private CUPS with the
# virtual label printer, Xvfb with a window manager and a tray host).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

echo "== build"
BUILD_DIR=build bash scripts/build.sh -DPRINTRELAY_TESTS=ON

echo "== sanitizer build of the byte-exact core"
BUILD_DIR=build-asan bash scripts/build.sh -DPRINTRELAY_PARTS=service -DPRINTRELAY_SANITIZE=ON \
  -DPRINTRELAY_TESTS=ON
(cd build-asan && ctest --output-on-failure -j2)

echo "== fuzzers"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash scripts/run-fuzzers.sh

echo "== test suite"
cd build
ctest --output-on-failure -j2 --timeout 600
