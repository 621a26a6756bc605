#!/bin/sh
# The main job: builds the updater and its tools, makes a sample update package with
# kelo-updatepkg, and runs a full update of it in a simulated appliance of the installed
# release 6.2-7321 (kelosim update), shown as the web UI would show it. Needs root.
# Options go to kelosim update (--release 5.2-5564, --json, ...).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --main
BUILD=${BUILD_DIR:-build-release}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target updater kelo-updatepkg kelo-update-status kelosim_shim kelosim_tool \
    kelosim_blockd
export KELOSIM_NATIVE_DIR="$PWD/$BUILD/sim/native" KELO_UPDATE_STATUS="$PWD/$BUILD/tools/status/kelo-update-status"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 -B sim/kelosim.py sample-inputs "$work/inputs" >/dev/null
in=$work/inputs
"$BUILD/tools/updatepkg/kelo-updatepkg" build "$work/upd@te" --unique kelo_x86_kb1 --productversion 6.2 \
    --majorversion 6 --minorversion 2 --buildphase GM --buildnumber 7400 --updater "$BUILD/updater/updater" \
    --zImage "$in/zImage" --rd.gz "$in/rd.gz" --grub_cksum.kelo "$in/grub_cksum.kelo" --hda1.tgz "$in/system" \
    --packages "$in/packages" --indexdb.txz "$in/indexdb" --stage2 "$in/stage2" --GRUB_VER "$in/GRUB_VER" \
    --grub.conf "$in/grub.conf" --texts "$in/texts" --seed 1 >/dev/null
python3 -B sim/kelosim.py update "$work/upd@te" "$@"
