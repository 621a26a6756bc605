#!/bin/sh
# The main job: builds the updater and runs an update in a simulated appliance,
# showing the progress as the UI would and the outcome. Needs root.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${BUILD_DIR:-build-release}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target updater kelo-updatepkg
exec python3 sim/demo.py --updater "$BUILD/updater/updater" --updatepkg "$BUILD/tools/updatepkg/kelo-updatepkg" "$@"
