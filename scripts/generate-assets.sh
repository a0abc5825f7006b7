#!/usr/bin/env bash
# Builds the picture generator and redraws every picture under assets/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-assets}
cmake -S . -B "$BUILD_DIR" -DPRINTRELAY_PARTS=assets -DPRINTRELAY_TESTS=OFF \
  -DPRINTRELAY_ASSET_GENERATOR=ON >/dev/null
cmake --build "$BUILD_DIR" -j2 --target asset_generator
"$BUILD_DIR/assets/generator/asset_generator" assets
echo "pictures written to assets/"
