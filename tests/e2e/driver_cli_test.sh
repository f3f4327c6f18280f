#!/usr/bin/env bash
# The command line, the usage text, start-up order and the ways the program ends.
source "$(dirname "$0")/lib.sh" "$1"
BELL=$'\a'
unset PURGIX
cd "$WORK"
mkdir tree

usage=$'\nPURGIX - The Vorlank, Version 1.1.
PURGIX [search path] [/S] [/C] [/L] [/B] [/Y] [/?] [/Flogfile] [/Xexclude]

search path  Path/Disk to begin the search.'

run out code "$PURGIX_BIN" /?
check_eq "usage exit code" 0 "$code"
check_has "usage text" "$usage" "$out"
[ -e purgix.log ] && fail "help created purgix.log" || pass

# Switch errors, each with its message and exit code 1.
while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    run out code "$PURGIX_BIN" $args
    check_eq "exit code of [$args]" 1 "$code"
    check_eq "message of [$args]" "${BELL}Fatal error: $message" "$(cat "$WORK/stderr")"
done <<'CASES'
/B|Batch mode should be used with /L or /C modes only.
/B /S|Batch mode should be used with /L or /C modes only.
-b /?|Batch mode should be used with /L or /C modes only.
/K| Unknown switch  /K
CASES

# A missing search path ends the program before the database is read.
PURGIX=$WORK/nodb run out code "$PURGIX_BIN" "$WORK/missing" /L
check_eq "missing path exit" 1 "$code"
check_eq "missing path message" "${BELL}Fatal error:  Can't find search path  $WORK/missing" "$(cat "$WORK/stderr")"
PURGIX=$WORK/nodb run out code "$PURGIX_BIN" /?
check_eq "no database" "${BELL}Fatal error: can't open config file"$'\n'"purgix: looked for the game database in $WORK/nodb (named by the PURGIX variable); choose another with --database DIR or PURGIX=DIR" "$(cat "$WORK/stderr")"

# A batch clean on an empty tree with /Y: no question, results, exit 0.
run out code "$PURGIX_BIN" /B /C /Y tree
check_eq "batch clean exit" 0 "$code"
check_has "batch clean results" "Total files checked : 0" "$out"
[ -s purgix.log ] && pass || fail "the log of a search is kept"

# The clean question answered no goes on to the menu; x and y there end with 1.
rm -f purgix.log
STDIN="nxy" run out code "$PURGIX_BIN" /B /C tree
check_eq "terminate exit" 1 "$code"
check_has "clean question" "Going to clean games !  Are you sure ? [y/n]" "$out"
check_has "terminate question" "Terminate Purgix ? [y/n]" "$out"
[ -e purgix.log ] && fail "an unused log is left behind" || pass

# End of keyboard input at a question is fatal, not a spin.
STDIN="" run out code timeout 10 "$PURGIX_BIN" /B /C tree
check_eq "input ended exit" 1 "$code"
check_has "input ended message" "Fatal error: Keyboard input ended" "$(cat "$WORK/stderr")"

# The input ending inside the menu's file name or search path (nothing
# typed, a word typed, or a name refused) is fatal too: the menu and the
# terminate question after it never take the end as an answer, which looped
# for good. Its output is cut short, so that a loop ends at once.
for keys in nf np nfname npname $'nf/missing/x.log\n' $'np/missing\n'; do
    rm -rf name
    printf '%s' "$keys" | timeout -s KILL 10 "$PURGIX_BIN" /B /C tree 2>"$WORK/stderr" |
        head -c 100000 >out.txt
    code=${PIPESTATUS[1]}
    check_eq "input ended after [$keys]: exit" 1 "$code"
    check_has "input ended after [$keys]: message" "Fatal error: Keyboard input ended" \
        "$(cat "$WORK/stderr")"
    [ "$(grep -c 'Terminate Purgix' out.txt)" -le 1 ] && pass ||
        fail "input ended after [$keys]: the terminate question asked again and again"
done
rm -f name out.txt

# A signal while a question waits ends through the exit handler: 128 + signal.
for sig in INT TERM HUP; do
    rm -f purgix.log
    mkfifo keys
    "$PURGIX_BIN" /B /C tree <keys >out.txt 2>&1 &
    pid=$!
    exec 7>keys # hold the question open
    for _ in $(seq 100); do grep -q "Are you sure" out.txt && break; sleep 0.05; done
    kill -s "$sig" "$pid"
    code=0
    wait "$pid" || code=$?
    exec 7>&-
    rm -f keys
    check_eq "exit code on SIG$sig" "$((128 + $(kill -l "$sig")))" "$code"
    [ -e purgix.log ] && fail "SIG$sig left an empty log" || pass
done

finish
