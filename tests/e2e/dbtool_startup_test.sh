#!/usr/bin/env bash
# The program's start-up against damaged databases: the header is read and
# checked before a help request, the main index after it.
source "$(dirname "$0")/lib.sh"
need_tools python3
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BELL=$'\a'

"$DBTOOL" build "$SRC/samples/sample.manifest" "$WORK/good" >/dev/null || fail "build"

# damage NAME FILE OFFSET BYTES...: a copy of the good database with plain
# bytes written at OFFSET of FILE; "truncate:N" cuts FILE to N bytes.
damage() {
    local dir=$WORK/$1 file=$2
    shift 2
    rm -rf "$dir"
    cp -r "$WORK/good" "$dir"
    python3 - "$dir/$file" "$@" <<'PY'
import sys
path, args = sys.argv[1], sys.argv[2:]
b = bytearray(open(path, "rb").read())
if args[0].startswith("truncate:"):
    b = b[: int(args[0].split(":")[1])]
else:
    at = int(args[0])
    for i, v in enumerate(args[1:]):
        b[at + i] = (~int(v, 0) - 0x4D) & 0xFF
open(path, "wb").write(bytes(b))
PY
}

STDIN=
PURGIX=$WORK/good run out code "$PURGIX_BIN" /?
check_eq "help with a good database" 0 "$code"

mkdir -p "$WORK/nodb"
PURGIX=$WORK/nodb run out code "$PURGIX_BIN" /?
check_eq "no header: exit" 1 "$code"
check_eq "no header: message" "${BELL}Fatal error: can't open config file" "$(head -1 "$WORK/stderr")"

damage short purgix.cfg truncate:11
PURGIX=$WORK/short run out code "$PURGIX_BIN" /?
check_eq "short header: exit" 1 "$code"
check_eq "short header: message" "${BELL}Fatal error: config file read error" "$(cat "$WORK/stderr")"

damage marker purgix.cfg 10 0x56 0x4E
PURGIX=$WORK/marker run out code "$PURGIX_BIN" /?
check_eq "marker: exit" 1 "$code"
check_eq "marker: message" "${BELL}Fatal error: Ovl_verify bad" "$(cat "$WORK/stderr")"

# The main index is loaded after the help test, so help still works...
damage mainbad main.ovl 22 4 0
PURGIX=$WORK/mainbad run out code "$PURGIX_BIN" /?
check_eq "bad main index, help: exit" 0 "$code"
# ...and a search run stops at it.
# A search path that begins with "/" would read as a switch; go relative.
mkdir -p "$WORK/empty"
cd "$WORK"
PURGIX=$WORK/mainbad run out code "$PURGIX_BIN" /B /L empty
check_eq "third entry holds 4: exit" 1 "$code"
check_has "third entry holds 4: message" "${BELL}Fatal error: error data in main file" "$(cat "$WORK/stderr")"

damage mainshort main.ovl truncate:100
PURGIX=$WORK/mainshort run out code "$PURGIX_BIN" /B /L empty
check_eq "short main index: exit" 1 "$code"
check_has "short main index: message" "${BELL}Fatal error: main file read error" "$(cat "$WORK/stderr")"

rm -rf "$WORK/nomain" && cp -r "$WORK/good" "$WORK/nomain" && rm "$WORK/nomain/main.ovl"
PURGIX=$WORK/nomain run out code "$PURGIX_BIN" /B /L empty
check_eq "no main index: exit" 1 "$code"
check_has "no main index: message" "${BELL}Fatal error: can't open main data file" "$(cat "$WORK/stderr")"

# An empty PURGIX counts as unset: the database beside the program is used.
if [ -f "$BUILD/purgix.cfg" ]; then
    PURGIX= run out code "$PURGIX_BIN" /?
    check_eq "empty PURGIX uses the program's directory" 0 "$code"
fi

finish
