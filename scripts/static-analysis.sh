#!/bin/sh
# The static-analysis gate: clang-tidy (.clang-tidy) and cppcheck over the product code
# (the updater, its libraries and kelo-updatepkg). Any finding fails. Needs clang-tidy,
# cppcheck and a compile database, which this script makes in BUILD_DIR.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-analysis}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DUPDATER_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
PRODUCT="updater boot disk lib support storage vault tools"
# shellcheck disable=SC2086
find $PRODUCT -name '*.cpp' | sort | xargs -P"$(nproc)" -n8 clang-tidy -p "$BUILD" --quiet --extra-arg=-Wno-unknown-warning-option 2>/dev/null
echo "clang-tidy: no finding"
mkdir -p "$BUILD/cppcheck"
# useStlAlgorithm is left out: a two-line loop over a fixed table reads plainer than an algorithm.
cppcheck --project="$BUILD/compile_commands.json" --enable=warning,style,performance,portability \
    --suppress=useStlAlgorithm --inline-suppr --quiet --error-exitcode=1 -i sim -D__FILE_NAME__=__FILE__ \
    --cppcheck-build-dir="$BUILD/cppcheck" -j"$(nproc)"
echo "cppcheck: no finding"
