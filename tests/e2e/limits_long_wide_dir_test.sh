#!/usr/bin/env bash
# Long: one directory of 100,000 files, a fifth of them executables, with a
# game among them. Every file is counted, the game is found and cleaned, and
# memory stays within what one listing of that size needs.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'M'
game: Wide Field
exe: WIDE.EXE
length: 2100
main: C1 C2 C3 C4 C5 C6
verify: D1 D2 D3 D4 D5 D6
files: wide.dat
M
setup_games seed

mkdir -p tree/wide
(cd tree/wide && touch f{1..80000}.txt && touch x{1..20000}.exe)
cp seed/WIDE/* tree/wide/
total=$(find tree/wide -type f | wc -l)
check_eq "files made" 100002 "$total"

for mode in /L /C; do
    out=$(timed timeout 250 "$PURGIX_BIN" /B $mode /Y tree </dev/null 2>"$WORK/stderr")
    code=$?
    check_eq "100,000 files $mode: exit" 0 "$code"
    check_has "100,000 files $mode: every file checked" "Total files checked : 100002" "$out"
    check_has "100,000 files $mode: the game found" "Games found         : 1" "$out"
    check_peak "100,000 files $mode" 131072
done
check_eq "the game is cleaned" "" "$(cd tree/wide && ls WIDE.EXE wide.dat 2>/dev/null)"
check_eq "nothing else is" 100000 "$(find tree/wide -type f | wc -l)"

finish
