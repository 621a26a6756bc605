#!/bin/sh
# Runs the libFuzzer targets with ASan + UBSan (leak checks on).
#
#   tests/fuzz/run.sh BUILD_DIR [RUNS]   each target for RUNS executions (default 10000000),
#                                       growing its corpus in tests/fuzz/corpus, then minimized
#   tests/fuzz/run.sh BUILD_DIR --smoke  each target for a few seconds on its corpus (CI);
#                                       the corpus in the repository is not changed
#
# FUZZ_TARGETS may name some of the targets. BUILD_DIR is configured with CC=clang CXX=clang++ and
# -DUPDATER_FUZZ=ON. A crash, a hang (over 10 s for one input) or a leak ends the target with an
# error and a reproducer file in BUILD_DIR/fuzz-artifacts (never in the source tree).
set -u
build=$(cd "$1" && pwd)
mode=${2:-10000000}
here=$(cd "$(dirname "$0")" && pwd)
targets=${FUZZ_TARGETS:-"key_value checksum_list volume version service_validate options texts vault_identity status_readers"}
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
failed=0
for target in $targets; do
    binary=$build/tests/fuzz/fuzz_$target
    corpus=$here/corpus/$target
    mkdir -p "$corpus" "$work/$target"
    if [ "$mode" = --smoke ]; then
        args="-max_total_time=4 $work/$target $corpus"
    else
        args="-runs=$mode $corpus"
    fi
    # shellcheck disable=SC2086
    if (cd "$work" && "$binary" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$artifacts/$target-" $args) > "$work/$target.log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
        echo "fuzz_$target: $runs executions, no crash, hang or leak"
    else
        failed=1
        echo "fuzz_$target: FAILED"
        tail -30 "$work/$target.log"
        echo "fuzz_$target: reproducers in $artifacts"
    fi
    if [ "$mode" != --smoke ]; then
        # Keep the corpus small: only the inputs that add coverage.
        mkdir -p "$work/$target.min"
        "$binary" -merge=1 "$work/$target.min" "$corpus" > /dev/null 2>&1 && rm -rf "$corpus" && mv "$work/$target.min" "$corpus"
    fi
done
exit $failed
