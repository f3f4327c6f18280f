#!/usr/bin/env bash
# A tree of some 40,000 directories searched with many threads under the
# usual limits on open files: the threads neither hold the walk's
# descriptors nor pile up what they read, so the run's peak memory stays
# small (under 8 MB) and its console and log are those of one job.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_slate seed
# 40 x 10 x 100 leaves, a game in a few of them and a file in every middle
# directory.
mkdir -p tree/d{00..39}/e{0..9}/f{00..99}
for d in tree/d*/e*; do : >"$d/notes.txt"; done
for leaf in tree/d00/e0/f00 tree/d17/e3/f42 tree/d39/e9/f99; do cp seed/SLATE/* "$leaf/"; done

# limited LIMIT JOBS LOG: a log-only search of the tree with JOBS under a
# limit of LIMIT open files, timed; its console on standard output.
limited() {
    timed bash -c 'ulimit -n "$1" && shift && exec "$@"' limited "$1" \
        "$PURGIX_BIN" $(jobs_option "$2") /B /L "/F$3" tree 2>"$WORK/stderr"
}

for limit in 64 1024 4096; do
    if ! bash -c "ulimit -n $limit" 2>/dev/null; then
        echo "skipped: a limit of $limit open files (above the hard limit here)"
        continue
    fi
    limited "$limit" 1 one.log >one.txt
    check_peak "limit $limit, one job" 8192
    check_has "limit $limit, one job: the games" "Games found         : 3" "$(cat one.txt)"
    for jobs in $(jobs_settings 16 default); do
        what="limit $limit, $jobs jobs"
        code=0
        limited "$limit" "$jobs" many.log >many.txt || code=$?
        check_eq "$what: exit" 0 "$code"
        check_peak "$what" 8192
        check_eq "$what: the console as with one job" "$(cat one.txt)" "$(cat many.txt)"
        check_eq "$what: the log as with one job" "$(masked_log one.log)" "$(masked_log many.log)"
    done
done

# Removed here, without the walk that makes a tree deletable first.
rm -rf tree
finish
