#!/usr/bin/env bash
# Builds the Debian package of printRelay (program in /usr/bin, menu entry, icons, manual page,
# systemd user unit) into build-package/ (or $BUILD_DIR) and prints the package's path last.
# When lintian is installed (bash scripts/install-deps.sh test), an error it finds fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-package}

bash scripts/install-deps.sh run

# The same commit gives the same package: the changelog's date is the commit's.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
# Debian's hardening flags, all of them, as dpkg-buildpackage gives a package that asks for them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
BUILD_DIR=$BUILD_DIR bash scripts/build.sh -DPRINTRELAY_TESTS=OFF -DPRINTRELAY_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
rm -f "$BUILD_DIR"/printrelay_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/printrelay_*.deb)

if command -v lintian >/dev/null; then
  # Run as root, lintian wants to be told that this is on purpose.
  lintian --allow-root --fail-on error --info "$deb" >&2
fi
echo "$deb"
