#!/usr/bin/env bash
# Long: a database of 60,000 games, beyond the old 8,191-entry limit and up
# to what the 16-bit game count allows. The tool builds and checks it, the
# program loads it at start-up and finds games from its start, its middle
# and its end, among them the last of a chain of games sharing a main stamp.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"
GAMES=60000

# Game n: stamps and names from n; every 1000th game shares its main stamp
# with the game before, so chains are followed; names lists of two files.
awk -v games=$GAMES 'BEGIN {
    for (n = 1; n <= games; n++) {
        m = (n % 1000 == 0) ? n - 1 : n
        printf "game: Game %d\nexe: G%d.EXE\nlength: %d\n", n, n, 2000 + n % 500
        printf "main: %02X %02X %02X %02X 5A A5\n", int(m / 65536) % 256, int(m / 256) % 256, m % 256, 17
        printf "verify: %02X %02X %02X %02X C3 3C\n", int(n / 65536) % 256, int(n / 256) % 256, n % 256, 99
        printf "files: g%d.dat g%d.cfg\n\n", n, n
    }
}' >big.manifest
out=$("$DBTOOL" build big.manifest db 2>&1)
check_eq "build: exit" 0 "$?"
out=$("$DBTOOL" check db 2>&1)
check_eq "check: exit" 0 "$?"

# Plant a few of the games from a manifest holding just them.
for n in 1 2 29999 30000 59999 60000; do
    awk -v want="game: Game $n" '$0 == want { on = 1 } on && /^$/ { exit } on' big.manifest
    echo
done >few.manifest
"$DBTOOL" plant few.manifest tree >/dev/null || fail "plant"
export PURGIX=$WORK/db

out=$(timed timeout 250 "$PURGIX_BIN" /B /L tree </dev/null 2>stderr)
check_eq "60,000 games: exit" 0 "$?"
check_has "60,000 games: all planted games found" "Games found         : 6" "$out"
for n in 1 2 29999 30000 59999 60000; do
    check_has "60,000 games: game $n logged" "Description       : Game $n"$'\n' "$(cat purgix.log)"
done
check_peak "60,000 games" 65536

finish
