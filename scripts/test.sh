#!/bin/sh
# Runs every test: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the unit, fixed-path, end-to-end, reliability and
# README tests (ctest); then a Release build with the tests, the static-analysis gate, the
# .deb checks, and a short run of every fuzz target on its corpus.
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

# The configuration a developer types first (Release, with the hardening flags and tests on)
# must build too: building is enough.
RELEASE_BUILD=${RELEASE_BUILD_DIR:-build-test-release}
cmake -S . -B "$RELEASE_BUILD" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=ON
cmake --build "$RELEASE_BUILD" -j"$(nproc)"

scripts/static-analysis.sh
# The .deb: two builds byte for byte, lintian, hardening-check, install, run and purge.
python3 -B -m unittest -v tests/packaging/test_deb.py

FUZZ_BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF
cmake --build "$FUZZ_BUILD" -j"$(nproc)"
tests/fuzz/run.sh "$FUZZ_BUILD" --smoke
