#!/usr/bin/env bash
# A planted tree is found whole by a batch search over the database it came
# from: every indexed game, each of the three that share one main stamp, and
# no deleted game or duplicate.
source "$(dirname "$0")/lib.sh"
need_tools python3
SRC=$(cd "$(dirname "$0")/../.." && pwd)

"$DBTOOL" build "$SRC/samples/sample.manifest" "$WORK/db" >/dev/null || fail "build"
"$DBTOOL" plant "$SRC/samples/sample.manifest" "$WORK/tree" >/dev/null || fail "plant"
# The deleted game's executable, planted by hand, must stay unknown.
mkdir -p "$WORK/tree/BRINDLE"
python3 - "$WORK/tree/BRINDLE/BRINDLE.EXE" <<'PY'
import sys
b = bytearray((ord('A') + i % 23) for i in range(58880))
b[0x300:0x306] = bytes.fromhex("19A463FE2750")
b[0x800:0x806] = bytes.fromhex("CD820B7F36E4")
open(sys.argv[1], "wb").write(b)
PY

cd "$WORK"
PURGIX=$WORK/db run out code "$PURGIX_BIN" /B /L tree
check_eq "search exit" 0 "$code"
check_has "games found" "Games found         : 13" "$out"
log=$(tr -d '\r' <"$WORK/purgix.log")
check_eq "games in the log" 13 "$(grep -c '^Game found' <<<"$log")"
for exe in FERRET/FERRET.EXE FERRET2/FERRET2.EXE FERRETG/FERRETG.EXE COMET/COMET.COM \
    LANTERN/LANTERN.COM; do
    check_has "found $exe" "$exe" "$(grep '^Game found' <<<"$log")"
done
check_has "the third sharing game is told by its verify stamp" "Description       : Cobalt Ferret Gold" "$log"
case "$log" in
*BRINDLE*) fail "the deleted game was reported" ;;
*) pass ;;
esac

finish
