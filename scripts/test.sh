#!/usr/bin/env bash
# Installs what the tests need, builds printRelay with its tests, runs the fuzzers for a bounded
# time, then the whole test suite. Tests start what they need themselves (private CUPS with the
# virtual label printer, Xvfb with a window manager and a tray host).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

echo "== build"
BUILD_DIR=build bash scripts/build.sh -DPRINTRELAY_TESTS=ON

# Undefined behaviour and data races fail the test that runs into them (the builds make UBSan
# fatal; these make sure nothing in the environment turns that off).
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== AddressSanitizer and UBSan build: every test but the end-to-end ones (Qt offscreen)"
BUILD_DIR=build-asan bash scripts/build.sh -DPRINTRELAY_SANITIZE=ON -DPRINTRELAY_TESTS=ON \
  -DPRINTRELAY_E2E=OFF
# Full stacks on every allocation, so that a leak inside a library is told by who called it.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
  LSAN_OPTIONS=suppressions="$(pwd)/../tests/sanitizer/lsan.supp" \
  ctest --output-on-failure -j2 --timeout 600)

echo "== ThreadSanitizer build: print job hand-off and the server"
cmake -S . -B build-tsan -DPRINTRELAY_PARTS=service -DPRINTRELAY_TSAN=ON -DPRINTRELAY_TESTS=ON \
  >/dev/null
cmake --build build-tsan -j"$(nproc)" --target print_handoff_test http_server_test
# GCC 12's ThreadSanitizer cannot map its shadow memory on kernels that randomise more address
# bits than it expects (vm.mmap_rnd_bits above 28): without address randomisation it always can.
tsan_run() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then setarch "$(uname -m)" -R "$@"; else "$@"; fi
}
tsan_run build-tsan/tests/service/server/print_handoff_test
tsan_run build-tsan/tests/service/server/http_server_test

echo "== fuzzers"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash scripts/run-fuzzers.sh

echo "== test suite"
cd build
ctest --output-on-failure -j2 --timeout 600
