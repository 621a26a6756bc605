#!/bin/sh
# Builds the .deb the way a distribution would: a release build with Debian's hardening
# flags, stripped, dated at the last commit (SOURCE_DATE_EPOCH), so that two builds of the
# same commit give the same bytes. Prints the package's path.
#   scripts/build-deb.sh [BUILD_DIR]     (default build-deb)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build-deb}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y packaging/changelog)
fi
export SOURCE_DATE_EPOCH
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" >/dev/null
rm -f "$BUILD"/kos-updater_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
(cd "$BUILD" && ls "$PWD"/kos-updater_*_amd64.deb)
