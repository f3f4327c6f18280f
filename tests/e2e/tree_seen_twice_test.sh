#!/usr/bin/env bash
# A directory the tree holds twice (bound at a second place, no ancestor of
# it, so the walk goes in both times): after the first visit deleted its
# game, the second sees what is left then, and the console, log, report and
# what is left are byte for byte those of one job. A log-only search finds
# the game twice, with any number of jobs. Mounting needs root: the mount
# lives in a mount namespace of its own, and the script skips where that
# cannot be had.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

need_mount_namespace
setup_slate seed

# mode | the games one job finds | the files it checks
MODES=(
    "/B /C /Y|1|6"
    "/B /L|2|10"
)

# attempt DIR JOBS ARGS: a run in DIR on a fresh tree whose directory g is
# bound at m as well.
attempt() {
    local dir=$1 jobs=$2 args=$3
    rm -rf "$dir" && mkdir -p "$dir/tree/g" "$dir/tree/m"
    cp seed/SLATE/* "$dir/tree/g/"
    echo bystander >"$dir/tree/g/notes.txt"
    in_mount_namespace "cd $dir && mount --bind tree/g tree/m || exit 99
        \"\$PURGIX_BIN\" $(jobs_option "$jobs") $args --json report.json tree >out.txt"
    code=$?
    [ "$code" -eq 99 ] && skip "mount --bind failed: $(cat "$WORK/stderr")"
    settle_run "$dir"
}

for row in "${MODES[@]}"; do
    IFS='|' read -r args games checked <<<"$row"
    attempt one 1 "$args"
    check_eq "$args, one job: exit" 0 "$code"
    check_has "$args, one job: games" "Games found         : $games" "$(cat one/out.txt)"
    check_has "$args, one job: files checked" "Total files checked : $checked" "$(cat one/out.txt)"
    for jobs in $(jobs_settings default 16); do
        for round in 1 2 3; do
            attempt many "$jobs" "$args"
            check_eq "$args, $jobs jobs: exit" 0 "$code"
            same_runs "$args, $jobs jobs, round $round" one many out.txt log.txt report.txt left.txt
        done
    done
done

finish
