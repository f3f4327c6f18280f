#!/usr/bin/env bash
# A batch search over a planted tree: the console lines, the exit code, the
# log, and trees with links, FIFOs, mixed case and paths longer than PATH_MAX.
source "$(dirname "$0")/lib.sh" "$1"
MANIFEST=$(cd "$(dirname "$0")/../.." && pwd)/samples/sample.manifest
BELL=$'\a'
export PURGIX=$WORK/db
cd "$WORK"

if ! "$DBTOOL" build "$MANIFEST" db >/dev/null; then
    fail "database build"
    finish
    exit 1
fi
planted=$("$DBTOOL" plant db tree | sed -n 's/^purgix-db: planted \([0-9]*\) games.*/\1/p')
[ -n "$planted" ] && [ "$planted" -gt 0 ] && pass || fail "planting gave no games"

# expect_results NAME FILES GAMES OUT: the walk's lines and the first two
# result lines, then the other five.
expect_results() {
    local block="Searching...
   Search complete !
${BELL}Total files checked : $2
Games found         : $3
"
    check_has "$1: lines" "$block" "$4"
    local label
    for label in "Total games size    : " "Total games files   : " "Games deleted       : 0" \
        "Files deleted       : 0" "Total bytes deleted : 0"; do
        check_has "$1: $label" "$label" "$4"
    done
}

files=$(find tree -type f | wc -l)
run out code "$PURGIX_BIN" /B /L tree
check_eq "plain tree exit" 0 "$code"
expect_results "plain tree" "$files" "$planted" "$out"
check_eq "games logged" "$planted" "$(grep -c '^Game found        : tree/' purgix.log)"
check_has "log results" "Exe/Com files checked : " "$(cat purgix.log)"
# Nothing was deleted in log mode.
check_eq "files kept" "$files" "$(find tree -type f | wc -l)"

# Links are not followed (no loop, nothing counted twice), a FIFO named like
# an executable does not hang the walk, and names keep their case.
first=$(find tree -mindepth 1 -maxdepth 1 -type d | sort | head -1)
game=$(basename "$first")
mkdir -p tree/Data/Games
mv "$first" tree/Data/Games/
ln -s .. tree/Data/up
ln -s "$WORK/tree" tree/Data/Games/again
ln -s "$WORK/db/purgix.cfg" tree/link.exe
mkfifo tree/Data/x.exe
rm -f purgix.log
run out code timeout 60 "$PURGIX_BIN" /B /L tree
check_eq "links and FIFO exit" 0 "$code"
expect_results "links and FIFO" "$files" "$planted" "$out"
check_has "mixed-case path logged" "Game found        : tree/Data/Games/$game/" "$(cat purgix.log)"

# A tree whose paths pass PATH_MAX, with a game at the bottom.
name=$(printf 'D%.0s' $(seq 60))
(
    cd deep 2>/dev/null || { mkdir deep && cd deep; }
    for _ in $(seq 80); do
        mkdir "$name" && cd "$name" || exit 1
    done
    cp -r "$WORK/tree/Data/Games/$game" .
    : >notes.txt
) || fail "deep tree"
deepfiles=$(find deep -type f | wc -l)
rm -f purgix.log
run out code "$PURGIX_BIN" /B /L deep
check_eq "deep tree exit" 0 "$code"
expect_results "deep tree" "$deepfiles" 1 "$out"
[ "$(grep '^Game found' purgix.log | wc -c)" -gt 4096 ] && pass || fail "deep path logged whole"

# A search path that holds nothing: all zeros.
mkdir empty
run out code "$PURGIX_BIN" /B /L empty
check_eq "empty exit" 0 "$code"
expect_results "empty" 0 0 "$out"
check_has "empty sizes" "Total games size    : 0 Bytes
Total games files   : 0" "$out"

# As a normal user a directory that cannot be read is passed over silently.
if [ "$(id -u)" -ne 0 ]; then
    chmod 0 tree/Data
    rm -f purgix.log
    run out code "$PURGIX_BIN" /B /L tree
    chmod 755 tree/Data
    check_eq "unreadable exit" 0 "$code"
    check_has "unreadable skipped" "Searching...
   Search complete !" "$out"
fi

# Clean the deep tree by descriptor-friendly steps before the trap's rm -rf.
rm -rf deep 2>/dev/null || true
finish
