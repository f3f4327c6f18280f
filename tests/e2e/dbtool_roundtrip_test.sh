#!/usr/bin/env bash
# purgix-db on the sample manifest: build, dump, build again, check, plant.
source "$(dirname "$0")/lib.sh"
need_tools python3
SRC=$(cd "$(dirname "$0")/../.." && pwd)

run out code "$DBTOOL" build "$SRC/samples/sample.manifest" "$WORK/db1"
check_eq "build exit" 0 "$code"
check_has "build summary" "wrote 15 games (1 deleted, 1 duplicates)" "$out"

run dump code "$DBTOOL" dump "$WORK/db1"
check_eq "dump exit" 0 "$code"
printf '%s\n' "$dump" >"$WORK/dumped.manifest"
run out code "$DBTOOL" build "$WORK/dumped.manifest" "$WORK/db2"
check_eq "rebuild exit" 0 "$code"
for f in purgix.cfg main.ovl verify.ovl files0.ovl; do
    if cmp -s "$WORK/db1/$f" "$WORK/db2/$f"; then pass; else fail "round trip changed $f"; fi
done
run dump2 code "$DBTOOL" dump "$WORK/db2"
check_eq "dump of the rebuild" "$dump" "$dump2"

run out code "$DBTOOL" check "$WORK/db1"
check_eq "check exit" 0 "$code"
check_eq "check says" "$WORK/db1: no problems found: 15 games (1 deleted, 1 duplicates)" "$out"

# The sample database beside the program, as the build makes it.
if [ -f "$BUILD/purgix.cfg" ]; then
    run out code "$DBTOOL" check "$BUILD"
    check_eq "sample database in the build dir" 0 "$code"
fi

# A damaged copy: a chain that loops and a marker gone.
cp -r "$WORK/db1" "$WORK/bad"
python3 - "$WORK/bad" <<'PY'
import sys
d = sys.argv[1]
def patch(name, at, plain):
    b = bytearray(open(f"{d}/{name}", "rb").read())
    for i, v in enumerate(plain):
        b[at + i] = (~v - 0x4D) & 0xFF
    open(f"{d}/{name}", "wb").write(bytes(b))
patch("verify.ovl", 2 * 67 + 63, [6, 0])   # game 3 -> 6, which leads back to 3
patch("verify.ovl", 8 * 67 + 65, [0, 0])   # game 9 loses its marker
PY
run out code "$DBTOOL" check "$WORK/bad"
check_eq "check of a damaged database exits 1" 1 "$code"
check_has "loop named" "$WORK/bad: game 3: next_game chain loops (3 -> 6 -> 4 -> 3)" "$out"
check_has "marker named" "$WORK/bad: game 9: verify record's Ovl_verify marker is 0x0000, not 0x4F56" "$out"
check_has "count" "2 problems found" "$out"

run out code "$DBTOOL" plant "$WORK/db1" "$WORK/tree"
check_eq "plant exit" 0 "$code"
check_has "plant summary" "planted 13 games under $WORK/tree" "$out"
check_eq "planted directories" 13 "$(find "$WORK/tree" -mindepth 1 -maxdepth 1 -type d | wc -l)"
# learn reads back the stamps that the database holds for each planted game.
run learned code "$DBTOOL" learn "$WORK/tree/GLOAM/GLOAM.EXE"
check_has "learn main" "main: C5 48 8B 13 6E F0" "$learned"
check_has "learn verify" "verify: 2A 99 D7 34 B1 0F" "$learned"
check_has "learn length" "length: 210560" "$learned"

run out code "$DBTOOL" plant "$SRC/samples/sample.manifest" "$WORK/tree2"
check_eq "plant from the manifest" 0 "$code"
if [ -w "$WORK/tree2/MARROW/marrow.hi" ] && [ "$(id -u)" != 0 ]; then
    fail "marrow.hi should be read-only"
else
    pass
fi
check_eq "read-only mode" "444" "$(stat -c %a "$WORK/tree2/MARROW/marrow.hi")"

finish
