#!/usr/bin/env bash
# Builds the libFuzzer targets (the service core, request fields to the printed label, the
# label design reader and the printers' status replies) with clang in a build directory of their
# own and runs each for FUZZ_SECONDS (default 30) from the corpus committed in tests/fuzz/corpus.
# New inputs the fuzzers find go to a scratch folder, never into the repository. Exits non-zero
# when a target crashes or a sanitizer reports; the crashing input is left in the scratch
# folder (named in the output): add it to tests/fuzz/corpus/<target>/ once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-30}
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
SCRATCH=${FUZZ_SCRATCH:-$(mktemp -d "${TMPDIR:-/tmp}/printrelay-fuzz.XXXXXX")}

CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPRINTRELAY_PARTS="assets;service;label" -DPRINTRELAY_FUZZ=ON -DPRINTRELAY_TESTS=OFF >/dev/null
TARGETS=(request_reader decoders params label design printer_status)
cmake --build "$FUZZ_BUILD_DIR" -j2 --target "${TARGETS[@]/#/fuzz_}"

# Longest input per target: the reader's must reach past one 16384-byte line.
declare -A MAX_LEN=([request_reader]=20000 [decoders]=4096 [params]=4096 [label]=4096 [design]=16384 [printer_status]=1024)

failed=0
for target in "${TARGETS[@]}"; do
  work="$SCRATCH/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  echo "== fuzz_$target for ${FUZZ_SECONDS}s (new inputs: $work/corpus)"
  if ! ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp" \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      QT_QPA_PLATFORM=offscreen \
      "$FUZZ_BUILD_DIR/tests/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" \
      -max_len="${MAX_LEN[$target]}" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
      "$work/corpus" "tests/fuzz/corpus/$target" >"$work/log" 2>&1; then
    failed=1
    echo "fuzz_$target FAILED; log: $work/log; inputs:" >&2
    ls "$work/artifacts" >&2 || true
    tail -n 40 "$work/log" >&2
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work/log" || tail -n 2 "$work/log"
  fi
done
exit $failed
