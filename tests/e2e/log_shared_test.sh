#!/usr/bin/env bash
# One log, one run: a second run that names the log another run is writing
# (under any name, or the default log of the same directory) is refused
# before it writes or deletes anything, and the first run's log stays whole.
# The same holds for the JSON report.
# A device such as /dev/null stays open to any number of runs, and the log
# is free again once its run has ended.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

{
    slate_manifest | sed 's/slate\.hi/readonly:slate.hi/'
} >games.manifest
setup_games tree
"$DBTOOL" plant games.manifest other >/dev/null || fail "plant"
mkdir here

# hold_log DIR ARGS...: a clean run in DIR that has written its header and
# waits at the read-only question, its log open.
hold_log() {
    local dir=$1
    shift
    start_asked held.txt env -C "$dir" "$PURGIX_BIN" /B /C "$@"
    answer "y"
    waitfor held.txt "read only" || fail "the first run never asked"
}

# release_log LOG: the first run answered and ended; its log is its own.
release_log() {
    answer "y"
    end_asked
    check_eq "first run: exit" 0 "$asked_code"
    local log=$1
    check_eq "first run's log: one header" 1 "$(grep -c 'PURGIX log file' "$log")"
    check_eq "first run's log: one entry" 1 "$(grep -c 'Game count' "$log")"
    check_has "first run's log: the deletions" "Files deleted     : 4" "$(cat "$log")"
    check_has "first run's log: its final block" "SEARCH FINAL RESULTS" "$(cat "$log")"
    check_eq "first run's log: no NUL bytes" 0 "$(tr -cd '\000' <"$log" | wc -c)"
}

# second_refused NAME DIR ARGS...: a log-only run in DIR ends at start with
# the log message and the hint, and cleans nothing.
second_refused() {
    local name=$1 dir=$2
    shift 2
    (cd "$dir" && "$PURGIX_BIN" /B /L "$@" >"$WORK/second.txt" 2>"$WORK/stderr")
    check_eq "$name: exit" 1 "$?"
    check_has "$name: message" "Can't open log file" "$(cat "$WORK/stderr")"
    check_has "$name: hint" "another run of purgix is writing the log file" "$(cat "$WORK/stderr")"
    check_eq "$name: nothing searched" "" "$(cat "$WORK/second.txt" | grep 'Games found')"
}

# ---- /F under the same name, another spelling and a hard link ----------
hold_log "$WORK" tree "/F$WORK/shared.log"
ln shared.log hard.log
second_refused "same name" "$WORK" other "/F$WORK/shared.log"
second_refused "./ spelling" "$WORK" other /F./shared.log
second_refused "a hard link" "$WORK" other /Fhard.log
release_log shared.log

# Free again: the next run replaces the log as always.
run out code "$PURGIX_BIN" /B /L other /Fshared.log
check_eq "after the first run: exit" 0 "$code"
check_has "after the first run: the new log" "Search Path           : other" "$(cat shared.log)"

# ---- The default log of one directory ---------------------------------
rm -rf tree && plant_games tree
hold_log here ../tree
second_refused "default log" here ../other
# The quarantine's commands write no log: they run beside it.
mkdir q
chmod 700 q
(cd here && "$PURGIX_BIN" --list-quarantine ../q >"$WORK/list.txt" 2>&1)
check_eq "--list-quarantine beside it: exit" 0 "$?"
# A /F elsewhere is another log and runs.
(cd here && "$PURGIX_BIN" /B /L ../other "/F$WORK/elsewhere.log" >/dev/null 2>&1)
check_eq "another log beside it: exit" 0 "$?"
release_log here/purgix.log

# ---- The JSON report ---------------------------------------------------
rm -rf tree && plant_games tree
hold_log "$WORK" tree /Fmine.log --json report.json
run out code "$PURGIX_BIN" /B /L other /Fyours.log --json report.json
check_eq "report in use: exit" 1 "$code"
check_has "report in use: message" "Can't open JSON report  report.json" "$(cat stderr)"
check_has "report in use: hint" "another run of purgix is writing the file" "$(cat stderr)"
second_refused "a log over the report in use" "$WORK" other /Freport.json
release_log mine.log
check_eq "first run's report: every line whole" "" \
    "$(grep -v '^{.*}$' report.json)"
check_has "first run's report: its summary" '"summary"' "$(cat report.json)"

# ---- A device takes any number of runs --------------------------------
rm -rf tree && plant_games tree
hold_log "$WORK" tree /F/dev/null
run out code "$PURGIX_BIN" /B /L other /F/dev/null
check_eq "/dev/null twice: exit" 0 "$code"
answer "y"
end_asked
check_eq "/dev/null, first run: exit" 0 "$asked_code"

finish
