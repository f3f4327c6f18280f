#!/usr/bin/env bash
# Output that fails: a log on a full device, a log whose directory goes away,
# standard output closed, full or a pipe whose reader leaves. A log that
# cannot be written ends the run with " Can't write log file  NAME" and exit
# 1, after the game in hand; a full standard output ends it with " Can't
# write standard output" on standard error; a closed standard output loses
# the console lines and nothing else; a broken pipe ends the program at its
# next check with 128 + SIGPIPE, after the game in hand is logged.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_slate seed
mkdir tree
for i in 1 2 3; do cp -r seed/SLATE tree/G$i; done

# plant_copies DIR N: N copies of the planted game, G1 to GN, few processes.
plant_copies() {
    local f
    mkdir -p "$1"
    (cd "$1" && eval "mkdir G{1..$2}")
    for f in seed/SLATE/*; do
        (cd "$1" && eval "tee G{1..$2}/${f##*/}" <"$WORK/$f" >/dev/null)
    done
}

# ---- The log on a full device -------------------------------------------
if [ -w /dev/full ]; then
    run out code timeout 20 "$PURGIX_BIN" /B /L /F/dev/full tree
    check_eq "log on /dev/full: exit" 1 "$code"
    check_has "log on /dev/full: message" $'\aFatal error:  Can\'t write log file  /dev/full' "$(cat "$WORK/stderr")"
    check_eq "log on /dev/full: stopped at the header" "Searching..." \
        "$(printf '%s\n' "$out" | tail -1)"
    [ -c /dev/full ] && pass || fail "log on /dev/full: the device was removed"
else
    echo "SKIP: /dev/full is not writable here"
fi

# A small file system that fills up part way through the log (root only,
# where mounting is allowed).
if [ "$(id -u)" -eq 0 ] && mkdir small && mount -t tmpfs -o size=16k tmpfs small 2>/dev/null; then
    # Two of the four pages are taken; the log of 40 games needs more than
    # the other two.
    head -c 8192 /dev/zero >small/filler 2>/dev/null
    many=tree-many
    plant_copies $many 40
    run out code timeout 20 "$PURGIX_BIN" /B /L /F"$WORK/small/purgix.log" $many
    check_eq "log on a full file system: exit" 1 "$code"
    check_has "log on a full file system: message" \
        "Fatal error:  Can't write log file  $WORK/small/purgix.log" "$(cat "$WORK/stderr")"
    case "$out" in *"Games found"*) fail "log on a full file system: the run went on" ;; *) pass ;; esac
    [ -s small/purgix.log ] && pass || fail "log on a full file system: the written part is gone"
    umount small
    rm -rf $many
else
    echo "SKIP: full file system case: cannot mount a tmpfs here"
fi

# ---- The log's directory goes away --------------------------------------
# While the clean question waits, the log's directory is removed and another
# file takes the log's name. The search still runs; the empty-log cleanup at
# the end must not remove the newcomer.
mkdir logdir
rm -f keys
mkfifo keys
"$PURGIX_BIN" /B /C /F"$WORK/logdir/purgix.log" tree <keys >out.txt 2>&1 &
pid=$!
exec 7>keys
waitfor out.txt "Are you sure" && pass || fail "log dir gone: no clean question"
rm -rf logdir
printf 'nx' >&7 # no clean, then the menu's exit: the terminate question
waitfor out.txt "Terminate" && pass || fail "log dir gone: no terminate question"
mkdir logdir
echo "someone else's file" >logdir/purgix.log
printf 'y' >&7
exec 7>&-
code=0
wait "$pid" || code=$?
check_eq "log dir gone: exit" 1 "$code"
check_eq "log dir gone: the newcomer stays" "someone else's file" "$(cat logdir/purgix.log)"

# The same during a search: the log's directory vanishes under a clean and
# the clean finishes.
rm -rf logdir clean-tree
mkdir logdir
cp -r tree clean-tree
chmod 0444 clean-tree/G1/slate.hi
"$PURGIX_BIN" /B /C /F"$WORK/logdir/purgix.log" clean-tree <keys >out.txt 2>&1 &
pid=$!
exec 7>keys
printf 'y' >&7
waitfor out.txt "read only" && pass || fail "log dir gone mid-search: no read-only question"
rm -rf logdir
printf 'yyyyyy' >&7
exec 7>&-
code=0
wait "$pid" || code=$?
check_eq "log dir gone mid-search: exit" 0 "$code"
check_eq "log dir gone mid-search: games deleted" 3 "$(result 'Games deleted' "$(cat out.txt)")"
rm -f keys

# ---- Standard output closed or full -------------------------------------
rm -f purgix.log
"$PURGIX_BIN" /B /L tree >&- 2>"$WORK/stderr"
code=$?
check_eq "stdout closed: exit" 0 "$code"
log=$(cat purgix.log 2>/dev/null)
check_has "stdout closed: the log is written" "Games found           : 3" "$log"
# The console's lines must not end up in a file the program opened.
case "$log" in
*"Searching..."* | *"Total files checked :"*)
    fail "stdout closed: console lines were written into the log" ;;
*) pass ;;
esac

# Standard error closed, and no terminal for the full screen: the refusal
# has nowhere to go, and must not go into the log opened before it.
rm -f purgix.log
setsid -w "$PURGIX_BIN" tree </dev/null >/dev/null 2>&-
check_eq "stderr closed, no terminal: exit" 1 "$?"
[ -e purgix.log ] && fail "stderr closed: the unused log stays, holding: $(cat purgix.log)" || pass

if [ -w /dev/full ]; then
    rm -f purgix.log
    "$PURGIX_BIN" /B /L tree >/dev/full 2>"$WORK/stderr"
    check_eq "stdout full: exit" 1 "$?"
    check_eq "stdout full: the message on standard error" \
        $'\aFatal error:  Can\'t write standard output' "$(cat "$WORK/stderr")"
    check_has "stdout full: the log is kept, without results" "PURGIX log file." "$(cat purgix.log)"
    case "$(cat purgix.log)" in *"FINAL RESULTS"*) fail "stdout full: the run went on" ;; *) pass ;; esac
    # The usage text that never reached its reader is no success either.
    "$PURGIX_BIN" -h >/dev/full 2>"$WORK/stderr"
    check_eq "help into a full stdout: exit" 1 "$?"
    check_has "help into a full stdout: message" "Can't write standard output" "$(cat "$WORK/stderr")"
    "$PURGIX_BIN" -h >/dev/null 2>"$WORK/stderr"
    check_eq "help into /dev/null: exit" 0 "$?"
fi

# ---- A reader that leaves -------------------------------------------------
# Enough games that the console lines outgrow the pipe: the first write after
# the reader has gone raises SIGPIPE, and the program ends at its next check
# with 141, the game in hand done and logged.
rm -rf pipe-tree
plant_copies pipe-tree 1500
rm -f purgix.log
timeout 60 "$PURGIX_BIN" /B /C /Y pipe-tree 2>"$WORK/stderr" | head -c 10 >/dev/null
code=${PIPESTATUS[0]}
check_eq "broken pipe: exit" 141 "$code"
gone=$((1500 - $(find pipe-tree -name SLATE.EXE | wc -l)))
partial=$(find pipe-tree -type f | cut -d/ -f2 | sort | uniq -c | awk '$1 < 4' | wc -l)
logged=$(grep -c 'Files deleted     :' purgix.log)
[ "$gone" -lt 1500 ] && pass || fail "broken pipe: the program ran to the end"
check_eq "broken pipe: every cleaned game is logged" "$gone" "$logged"
check_eq "broken pipe: no game left half cleaned" 0 "$partial"

# A reader that leaves after a small output: the run ends normally when all
# of it was in the pipe before the reader left, else with 128 + SIGPIPE at
# the next check; either way the log ends after a whole entry or the results.
rm -f purgix.log
timeout 20 "$PURGIX_BIN" /B /L tree 2>"$WORK/stderr" | head -c 10 >/dev/null
code=${PIPESTATUS[0]}
case "$code" in 0 | 141) pass ;; *) fail "short output into a leaving reader: exit $code" ;; esac
if [ "$(tail -n 1 purgix.log)" = "$(for _ in $(seq 72); do printf '\342\224\200'; done)" ] ||
    [ "$(tail -c 2 purgix.log | od -An -c | tr -d ' ')" = '\n\n' ]; then
    pass
else
    fail "short output into a leaving reader: the log ends mid-entry"
fi

# A pipe whose reader left before the first byte (a FIFO held open for
# reading only until the program's output is on it): the text that is
# printed and then ended after, the quarantine's commands too, ends with
# 128 + SIGPIPE and no fatal error, as a search does.
readerless() {
    ( exec 9<>"$WORK/gone" && exec 1>"$WORK/gone" && exec 9<&- && exec "$@" ) 2>"$WORK/stderr"
}
rm -rf q && mkdir q
"$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine q tree >/dev/null 2>&1 || fail "the clean into q"
mkfifo gone
for args in "--help" "--version" "/?" "--list-quarantine q" "--restore $(echo q/*)"; do
    code=0
    # shellcheck disable=SC2086
    readerless "$PURGIX_BIN" $args || code=$?
    check_eq "$args into a pipe without a reader: exit" 141 "$code"
    check_eq "$args into a pipe without a reader: standard error" "" "$(cat "$WORK/stderr")"
done

finish
