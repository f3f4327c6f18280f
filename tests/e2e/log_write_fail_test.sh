#!/usr/bin/env bash
# A log that cannot be written ends a yes-to-all clean: the game in hand is
# finished and the run stops with " Can't write log file  NAME" and exit 1
# before the next game's first deletion. Tried with a device that is always
# full, a small file system that fills up, and a file-size limit.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_slate seed
GAMES=40

# fresh_tree: $GAMES copies of the game under tree/, few processes.
fresh_tree() {
    local f
    rm -rf tree
    mkdir tree
    (cd tree && eval "mkdir G{1..$GAMES}")
    for f in seed/SLATE/*; do
        (cd tree && eval "tee G{1..$GAMES}/${f##*/}" <"$WORK/$f" >/dev/null)
    done
}

# check_stopped NAME OUT CODE LOG: the run ended with the message and exit 1;
# each game is whole or gone, and at most one game more is gone than the log
# holds whole entries for (the one whose entry failed).
check_stopped() {
    local name=$1 out=$2 code=$3 log=$4 gone partial logged
    check_eq "$name: exit" 1 "$code"
    check_has "$name: message" "Fatal error:  Can't write log file  $log" "$(cat "$WORK/stderr")"
    case "$out" in *"Games found"*) fail "$name: the run went on to the results" ;; *) pass ;; esac
    gone=$((GAMES - $(find tree -name SLATE.EXE | wc -l)))
    partial=$(find tree -type f | cut -d/ -f2 | sort | uniq -c | awk '$1 < 4' | wc -l)
    logged=0
    [ -f "$log" ] && [ ! -c "$log" ] && logged=$(grep -c '^Files deleted size:' "$log")
    check_eq "$name: no game left half cleaned" 0 "$partial"
    [ "$gone" -lt "$GAMES" ] && pass || fail "$name: every game was deleted"
    [ "$gone" -le $((logged + 1)) ] && pass ||
        fail "$name: $gone games deleted, $logged logged"
    echo "$name: $gone of $GAMES games deleted, $logged logged"
}

# ---- A device that is always full -------------------------------------------
if [ -w /dev/full ]; then
    fresh_tree
    run out code timeout 60 "$PURGIX_BIN" /B /C /Y /F/dev/full tree
    check_stopped "/dev/full" "$out" "$code" /dev/full
    check_eq "/dev/full: the header failed, nothing deleted" $GAMES "$(find tree -name SLATE.EXE | wc -l)"
else
    echo "SKIP: /dev/full is not writable here"
fi

# ---- A 16 KiB file system (root only, where mounting is allowed) ----------
if [ "$(id -u)" -eq 0 ] && mkdir small && mount -t tmpfs -o size=16k tmpfs small 2>/dev/null; then
    # Two of the four pages taken: the log of 40 games needs more than the rest.
    head -c 8192 /dev/zero >small/filler 2>/dev/null
    fresh_tree
    run out code timeout 60 "$PURGIX_BIN" /B /C /Y /F"$WORK/small/purgix.log" tree
    check_stopped "full tmpfs" "$out" "$code" "$WORK/small/purgix.log"
    cp small/purgix.log tmpfs.log
    umount small
else
    echo "SKIP: full file system case: cannot mount a tmpfs here"
fi

# ---- A file-size limit ------------------------------------------------------
# 4 KiB of log: some ten entries, then the write fails (the limit's signal is
# ignored, so it shows as a failed write, not as a killed program).
fresh_tree
out=$( (ulimit -f 4 && exec timeout 60 "$PURGIX_BIN" /B /C /Y /Flimited.log tree) 2>"$WORK/stderr")
code=$?
check_stopped "ulimit -f" "$out" "$code" limited.log
[ "$(stat -c %s limited.log)" -le 4096 ] && pass || fail "ulimit -f: the log outgrew the limit"

# ---- The same run without a limit goes to the end ---------------------------
# (the twin of the cases above: nothing but the failing log stops it)
fresh_tree
run out code timeout 60 "$PURGIX_BIN" /B /C /Y /Fwhole.log tree
check_eq "no limit: exit" 0 "$code"
check_eq "no limit: every game deleted" $GAMES "$(result 'Games deleted' "$out")"
check_eq "no limit: every game logged" $GAMES "$(grep -c '^Files deleted size:' whole.log)"

finish
