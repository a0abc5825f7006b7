#!/usr/bin/env bash
# Makes the README's pictures of the example designs (docs/design-*.png) from labels printed and
# read back: each design is printed through CUPS's ZPL driver on a private CUPS with the virtual
# label printers (the 180 x 83 mm built-in label on the 8-inch printer, the others on the 4-inch
# one), and the driver's ZPL is decoded into the picture. Needs ImageMagick's convert. Needs a build with the tests
# (BUILD_DIR, default build) and the test dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" -j2 --target label_printer_tests
keep=$(mktemp -d)
chmod 755 "$keep"
trap 'rm -rf "$keep"' EXIT
PRINTRELAY_KEEP_PICTURES="$keep" QT_QPA_PLATFORM=offscreen \
  "$BUILD_DIR/tests/label/printer/label_printer_tests" --gtest_filter='Paths/*' >/dev/null
# The built-in label as far as its frame reaches, as the other pictures of it are.
convert "$keep/builtin-label on Driver_ZPL_8in.png" -crop 790x630+0+0 +repage docs/design-builtin.png
cp "$keep/shipping-4x6 on Driver_ZPL_4in.png" docs/design-shipping-4x6.png
cp "$keep/product-100x50 on Driver_ZPL_4in.png" docs/design-product-100x50.png
echo "docs/design-*.png printed through the ZPL driver and read back"
