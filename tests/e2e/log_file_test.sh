#!/usr/bin/env bash
# The log file end to end: its exact bytes (a text file of this host: LF
# line ends, UTF-8), when it is kept, when it is not.
source "$(dirname "$0")/lib.sh" "$1"
need_tools python3
BELL=$'\a'
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'EOF'
game: Gloamstone Deluxe
exe: GLOAM.EXE
length: 21056
main: 3C 91 0E 7A 22 B4
verify: 5D 17 C0 88 41 E9
files: gloam.cfg gloam.fnt gloam1.dat gloam2.dat gloammus.dat gloamsnd.dat
EOF
setup_games tree
printf 'abc' >tree/GLOAM/gloam.cfg
echo notes >tree/GLOAM/notes.txt

# The header's time line is the only part that changes from run to run.
normalized_log() {
    sed -E 's#^(PURGIX log file\.    )Time: [0-9]{2}:[0-9]{2}:[0-9]{2}    Date: [A-Z][a-z]{2}/[0-9]{1,2}/[0-9]{4,}$#\1TIME#' "$1"
}

# The expected log of one /B /L run over the tree: the names in the order
# the directory gives them, six to a line.
expected_log() {
    python3 - <<'PY'
import os, sys
d = os.path.join("tree", "GLOAM")
game = {"gloam.exe", "gloam.cfg", "gloam.fnt", "gloam1.dat", "gloam2.dat", "gloammus.dat",
        "gloamsnd.dat"}
names = [n for n in os.listdir(d) if n.lower() in game]
total = sum(os.path.getsize(os.path.join(d, n)) for n in names)
files = len(os.listdir(d))
out = "\nPURGIX log file.    TIME\n\n"
out += "Game count        : 1\n"
out += "Game found        : tree/GLOAM/GLOAM.EXE\n"
out += "Description       : Gloamstone Deluxe\n"
out += "Exe size          : 21056 Bytes\n"
out += "Files found       : %d\n" % len(names)
out += "Total game size   : %d Bytes\n" % total
out += "Game file names   :"
for i, n in enumerate(names):
    if i % 6 == 0:
        out += "\n "
    out += "%-13s" % n
out += "\n\n"
out += "\n  SEARCH FINAL RESULTS\n\n"
out += "Search Path           : tree\n"
out += "Exe/Com files checked : 1\n"
out += "Total files checked   : %d\n" % files
out += "Games found           : 1\n"
out += "Total games size      : %d Bytes\n" % total
out += "Total games files     : %d\n" % len(names)
out += "Games deleted         : 0\n"
out += "Files deleted         : 0\n"
out += "Total bytes deleted   : 0\n"
out += "\u2500" * 72 + "\n"
sys.stdout.buffer.write(out.encode("utf-8"))
PY
}

expected_log >expected.log
run out code "$PURGIX_BIN" /B /L tree
check_eq "log run: exit" 0 "$code"
if cmp -s expected.log <(normalized_log purgix.log); then pass; else
    fail "log bytes"
    diff <(od -c expected.log) <(normalized_log purgix.log | od -c) | head -20 >&2
fi
check_has "log: seven names" "Files found       : 7" "$(cat purgix.log)"

# The same under /F, and an earlier log of that name is overwritten.
printf 'old contents\n' >named.log
run out code "$PURGIX_BIN" /B /L /Fnamed.log tree
if cmp -s expected.log <(normalized_log named.log); then pass; else fail "/F log bytes"; fi

# A run that writes no line to its log leaves an earlier log under the same
# name as it was: a clean question answered no, one whose answer never
# comes, a database that cannot be read.
for how in "answered no" "no answer" "no database"; do
    for name in purgix.log named.log; do
        printf 'earlier run\n' >"$name"
        args=(/B /C tree)
        [ "$name" = named.log ] && args=(/B /C /Fnamed.log tree)
        case $how in
        "answered no") STDIN="nxy" run out code "$PURGIX_BIN" "${args[@]}" ;;
        "no answer") STDIN="" run out code "$PURGIX_BIN" "${args[@]}" ;;
        "no database") PURGIX=$WORK/nonexistent run out code "$PURGIX_BIN" "${args[@]/\/C/\/L}" ;;
        esac
        check_eq "$how, $name: exit" 1 "$code"
        check_eq "$how, $name: the earlier log kept" "earlier run" "$(cat "$name" 2>&1)"
    done
done
rm -f purgix.log
STDIN="nxy" run out code "$PURGIX_BIN" /B /C tree
[ -e purgix.log ] && fail "no search: a log of its own is left" || pass
# The same log named again, under its name or another, is still the one
# this run made.
for again in "" /Fmine.log /F./mine.log; do
    STDIN="nxy" run out code "$PURGIX_BIN" /B /C /Fmine.log $again tree
    [ -e mine.log ] && fail "no search: the /F log is left (${again:-once})" || pass
done

# A clean run's entry carries the deleted lines.
run out code "$PURGIX_BIN" /B /C /Y /Fclean.log tree
check_has "clean log" $'Files deleted     : 7\nFiles deleted size: 21059 Bytes\n\n' \
    "$(cat clean.log)"
check_has "clean log totals" $'Games deleted         : 1\nFiles deleted         : 7\nTotal bytes deleted   : 21059\n' \
    "$(cat clean.log)"
[ -f tree/GLOAM/notes.txt ] && pass || fail "clean log: notes.txt deleted"

# A default log that cannot be opened: the search runs without one.
rm -f purgix.log && mkdir purgix.log
run out code "$PURGIX_BIN" /B /L tree
check_eq "no log: exit" 0 "$code"
check_has "no log: results" "Games found         : 0" "$out"
[ -d purgix.log ] && pass || fail "no log: the directory was touched"
rmdir purgix.log

# A log named with /F that cannot be opened ends the program.
run out code "$PURGIX_BIN" /B /L "/F$WORK/nodir/x.log" tree
check_eq "bad /F: exit" 1 "$code"
check_has "bad /F: message" "${BELL}Fatal error:  Can't open log file  $WORK/nodir/x.log" "$(cat "$WORK/stderr")"

finish
