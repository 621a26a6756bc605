#!/bin/sh
# Runs every test: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the unit, fixed-path and end-to-end tests.
# Needs root (the appliance simulator uses namespaces, mounts and loop devices).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${BUILD_DIR:-build-test}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON -DUPDATER_TESTS=ON
cmake --build "$BUILD" -j"$(nproc)"
# Sanitizer reports end the process with an error status, so ctest counts them as failures.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@"
