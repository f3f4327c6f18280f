#!/usr/bin/env bash
# Long: an exclude list of 100,000 names, past the old 5,041-name limit. A
# game whose executable stands at its very end is not treated as found; a
# game file named near its end is never deleted; everything else is cleaned.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'M'
game: Kept Game
exe: KEPT.EXE
length: 2100
main: 12 13 14 15 16 17
verify: 22 23 24 25 26 27
files: kept.dat

game: Clean Game
exe: CLEAN.EXE
length: 2200
main: 32 33 34 35 36 37
verify: 42 43 44 45 46 47
files: clean.dat clean.sav
M
setup_games tree

# 99,998 names that match nothing, over lines of differing shapes, then the
# two that matter (names are compared as the listing holds them: lower case).
awk 'BEGIN {
    for (i = 1; i <= 99998; i++) {
        sep = (i % 7 == 0) ? "\t" : (i % 11 == 0) ? "   " : "\n"
        printf "name%06d.x%s", i, sep
    }
    printf "\nclean.sav\r\nkept.exe\n"
}' >exclude.lst
check_eq "list: words" 100000 "$(wc -w <exclude.lst)"

out=$(timed timeout 250 "$PURGIX_BIN" /B /C /Y /Xexclude.lst tree </dev/null 2>stderr)
check_eq "100,000 names: exit" 0 "$?"
check_has "100,000 names: the excluded game is not found" "Games found         : 1" "$out"
[ -f tree/KEPT/KEPT.EXE ] && [ -f tree/KEPT/kept.dat ] && pass || fail "the excluded game was touched"
check_eq "100,000 names: the excluded file stays" "clean.sav" "$(ls tree/CLEAN)"
check_peak "100,000 names" 65536

finish
