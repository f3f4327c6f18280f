#!/usr/bin/env bash
# SIGINT, SIGTERM and SIGHUP in batch mode, while the walk runs and while a
# clean waits at a read-only question (there also SIGXCPU, which a CPU time
# limit, `ulimit -t`, sends): the program ends through its exit
# handler with 128 + the signal's number, the log closed with everything
# written so far (kept, since the search wrote to it), the game in hand
# logged with what was deleted of it.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'M'
game: Flint Tower
exe: FLINT.EXE
length: 2500
main: A1 A2 A3 A4 A5 A6
verify: B1 B2 B3 B4 B5 B6
files: flint.dat flint.cfg
M
setup_games seed

# A tree the walk needs a while for: many directories, many files, and
# games spread through it.
mkdir big
(cd big && mkdir -p d{1..60}/e{1..60} && for d in d{1..60}; do touch $d/e{1..60}/f{1..25}.txt; done)
(cd big && eval "mkdir d{1..60}/GAME")
for f in seed/FLINT/*; do (cd big && eval "tee d{1..60}/GAME/${f##*/}" <"$WORK/$f" >/dev/null); done

# log_is_whole LOG: the log ends after a complete game entry or the header.
log_is_whole() {
    local tail
    tail=$(tail -c 2 "$1" | od -An -c | tr -d ' ')
    [ "$tail" = '\n\n' ]
}

# ---- During the walk ------------------------------------------------------
# The signal goes as soon as the search has written its log header: the walk
# has begun. A machine fast enough to finish the walk before the signal
# lands gets another try.
for sig in INT TERM HUP; do
    want=$((128 + $(kill -l $sig)))
    got=
    for try in 1 2 3 4 5; do
        rm -f walk.log
        "$PURGIX_BIN" /B /L /F"$WORK/walk.log" big </dev/null >out.txt 2>&1 &
        pid=$!
        deadline=$((SECONDS + 10))
        while [ ! -s walk.log ] && [ $SECONDS -lt $deadline ] && kill -0 $pid 2>/dev/null; do :; done
        kill -s $sig $pid 2>/dev/null
        code=0
        wait $pid || code=$?
        [ "$code" -eq 0 ] && continue # the walk was over first
        got=$code
        break
    done
    if [ -z "$got" ]; then
        echo "SKIP: SIG$sig during the walk: the walk always ended first"
        continue
    fi
    check_eq "SIG$sig during the walk: exit" "$want" "$got"
    [ -s walk.log ] && pass || fail "SIG$sig during the walk: the log was lost"
    log_is_whole walk.log && pass || fail "SIG$sig during the walk: the log ends mid-entry"
    case "$(cat walk.log)" in *"SEARCH FINAL RESULTS"*) fail "SIG$sig: results after the signal" ;; *) pass ;; esac
done

# ---- At a question, part way through a game -------------------------------
# The game's last file in directory order is read-only, so its question comes
# after the game's other files are gone. The signal comes at that question:
# what was deleted must still reach the log before the program ends.
#
# to_question: a clean of a fresh copy of the game in t/G, its answers fed
# through a FIFO held open on descriptor 7, brought to the read-only question
# about the file $last_here; the program runs on as $pid, started through
# the command given, if any.
to_question() {
    rm -rf t keys purgix.log
    mkdir t
    cp -r seed/FLINT t/G
    last_here=$(ls -U t/G | tail -1)
    chmod 0444 "t/G/$last_here"
    mkfifo keys
    "$@" "$PURGIX_BIN" /B /C t <keys >out.txt 2>&1 &
    pid=$!
    exec 7>keys
    waitfor out.txt "Are you sure"
    printf 'y' >&7
    waitfor out.txt "read only"
}

for sig in INT TERM HUP XCPU; do
    want=$((128 + $(kill -l $sig)))
    to_question
    check_has "SIG$sig at a question: asked about the last file" "$last_here is read only" \
        "$(cat out.txt)"
    kill -s $sig $pid
    code=0
    wait $pid || code=$?
    exec 7>&-
    check_eq "SIG$sig at a question: exit" "$want" "$code"
    [ -s purgix.log ] && pass || fail "SIG$sig at a question: the log was lost"
    log_is_whole purgix.log && pass || fail "SIG$sig at a question: the log ends mid-entry"
    deleted=$((3 - $(find t -type f | wc -l)))
    check_eq "SIG$sig at a question: files deleted before the signal" 2 "$deleted"
    logged=$(sed -n 's/^Files deleted     : \([0-9]*\).*/\1/p' purgix.log | tr -d '\r')
    check_eq "SIG$sig at a question: the deleted files are logged" "$deleted" "${logged:-0}"
done

# The keyboard input ending at that question is a fatal error; it too must
# leave the deleted files in the log.
to_question
exec 7>&-
code=0
wait $pid || code=$?
check_eq "input ended at a question: exit" 1 "$code"
check_has "input ended at a question: message" "Fatal error: Keyboard input ended" "$(cat out.txt)"
logged=$(sed -n 's/^Files deleted     : \([0-9]*\).*/\1/p' purgix.log | tr -d '\r')
check_eq "input ended at a question: the deleted files are logged" 2 "${logged:-0}"
log_is_whole purgix.log && pass || fail "input ended at a question: the log ends mid-entry"
rm -f keys

# Started under nohup (the hangup ignored), the program keeps it ignored: a
# hangup at the question changes nothing, and the answer that follows
# finishes the clean.
to_question nohup
BACKGROUND+=("$pid")
kill -s HUP $pid
sleep 0.3
kill -0 $pid 2>/dev/null && pass || fail "hangup ignored at start: the program ended at the hangup"
(trap '' PIPE && printf 'y' >&7) 2>/dev/null
code=0
wait $pid || code=$?
exec 7>&-
check_eq "hangup ignored at start: exit" 0 "$code"
check_eq "hangup ignored at start: every file deleted" "" "$(find t -type f)"
rm -f keys

finish
