#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 60), all at once, from the seeds in tests/fuzz/corpus/<target>/.
# Every regress-* input there is replayed first and must pass.
#   make fuzz                      # 60 s a target
#   FUZZ_SECONDS=15 make fuzz      # the short run of CI
#   FUZZ_TARGETS="fuzz_keys" FUZZ_SECONDS=600 bash tests/fuzz/run.sh
# Generated inputs go to $FUZZ_BUILD/fuzz-corpus/<target>/ (kept between
# runs, never committed); findings to $FUZZ_BUILD/fuzz-findings/.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
SECS=${FUZZ_SECONDS:-60}
TARGETS=${FUZZ_TARGETS:-fuzz_dbfiles fuzz_dbtool fuzz_exclude fuzz_keys fuzz_manifest fuzz_termkeys}

# A configure that failed leaves a cache without a Makefile: configure again.
if [ ! -f "$BUILD/CMakeCache.txt" ] || [ ! -f "$BUILD/Makefile" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DPURGIX_FUZZ=ON -DPURGIX_TESTS=OFF \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "$(nproc)" --target $TARGETS >/dev/null

# Per target: the largest input and whether leaks are checked. The targets
# whose inputs may end the program in the middle leave the program's
# end-of-run leaks behind by design, so they do not look for leaks.
options() {
    case $1 in
    fuzz_dbfiles) echo "-max_len=16384 -detect_leaks=0" ;;
    fuzz_dbtool) echo "-max_len=16384 -detect_leaks=0" ;;
    fuzz_exclude) echo "-max_len=8192" ;;
    fuzz_keys) echo "-max_len=2048 -detect_leaks=0" ;;
    fuzz_manifest) echo "-max_len=8192" ;;
    fuzz_termkeys) echo "-max_len=256 -detect_leaks=0" ;;
    esac
}
# The terminal target takes a pseudo-terminal for its own and must not find
# the controlling terminal of whoever started it.
launcher() {
    case $1 in
    fuzz_termkeys) echo "setsid -w" ;;
    esac
}

# The targets' scratch files, in memory where there is a tmpfs for it.
scratch_base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
TMPDIR=$(mktemp -d "$scratch_base/purgix-fuzz-run.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$BUILD/fuzz-logs" "$BUILD/fuzz-findings"
status=0
pids=()
for t in $TARGETS; do
    seeds=$ROOT/tests/fuzz/corpus/$t
    work=$BUILD/fuzz-corpus/$t
    mkdir -p "$work"
    log=$BUILD/fuzz-logs/$t.log
    # Regression inputs: each must run clean.
    mapfile -t regress < <(find "$seeds" -name 'regress-*' -type f | sort)
    if [ ${#regress[@]} -gt 0 ]; then
        if ! $(launcher "$t") "$BUILD/$t" $(options "$t") "${regress[@]}" >"$log.regress" 2>&1; then
            echo "$t: a regression input fails; see $log.regress"
            status=1
        fi
    fi
    $(launcher "$t") "$BUILD/$t" $(options "$t") -timeout=20 -rss_limit_mb=4096 \
        -max_total_time="$SECS" -print_final_stats=1 \
        -artifact_prefix="$BUILD/fuzz-findings/$t-" "$work" "$seeds" >"$log" 2>&1 &
    pids+=("$!:$t")
done
for entry in "${pids[@]}"; do
    pid=${entry%%:*}
    t=${entry#*:}
    if wait "$pid"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz-logs/$t.log" | tail -1)
        echo "$t: ${runs:-?} inputs in ${SECS} s, no finding"
    else
        echo "$t: FINDING; see $BUILD/fuzz-logs/$t.log and $BUILD/fuzz-findings/"
        grep -E 'ERROR|property failed|SUMMARY' "$BUILD/fuzz-logs/$t.log" | head -5
        status=1
    fi
done
exit $status
