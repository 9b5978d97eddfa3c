#!/usr/bin/env bash
# Fuzz leg: the fuzz targets (fuzz/) built with clang 14 as libFuzzer programs under ASan and
# UBSan (the "fuzz" preset), then each run for LATCH_FUZZ_SECONDS (20 by default) from its
# checked-in corpus with the protocol's dictionary. Any crash, failed check, leak, sanitizer
# report or time-out fails the leg; the input that caused it is kept under build/fuzz/artifacts/.
# New inputs found go to build/fuzz/found/, never into the checked-in corpus. Needs no
# terminal and no input; runs as root or as a user who may use sudo; can run again.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

source .ci/packages.sh
install_missing clang-14 libclang-rt-14-dev cmake ninja-build

seconds=${LATCH_FUZZ_SECONDS:-20}
targets=(session protocol replies options text)
build=build/fuzz

cmake --preset fuzz
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export build seconds
fuzz_one() {
    local target=$1
    local found="$build/found/$target" artifacts="$build/artifacts/$target"
    mkdir -p "$found" "$artifacts"
    # -timeout: an input that takes seconds is a hang; -error_exitcode: any report fails.
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -dict=fuzz/latch.dict -print_final_stats=1 -error_exitcode=77 \
        -artifact_prefix="$artifacts/" "$found" "fuzz/corpus/$target" \
        >"$build/logs/$target.log" 2>&1 && return
    # Status 1 for any failure, a crash's signal included: xargs stops at once when a command
    # it runs is killed, leaving the other targets running.
    echo "fuzz_$target failed with status $?" >>"$build/logs/$target.log"
    return 1
}
export -f fuzz_one
# A target fuzzes on one thread: as many run at once as there are CPUs, each still for its
# full time, and their output follows in order once all have ended.
rm -rf "$build/logs"
mkdir -p "$build/logs"
status=0
printf '%s\n' "${targets[@]}" | xargs -n 1 -P "$(nproc)" bash -c 'fuzz_one "$1"' _ || status=$?
for target in "${targets[@]}"; do
    echo "--- fuzz_$target, $seconds s"
    cat "$build/logs/$target.log"
done
exit "$status"
