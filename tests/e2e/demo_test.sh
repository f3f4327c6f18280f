#!/usr/bin/env bash
# `make demo` (samples/demo.sh) searches the tree it plants with the sample
# database it was built with, whatever PURGIX the user has exported for a
# database of their own: it finds every planted game and shows the log.
source "$(dirname "$0")/lib.sh" "$1"
src=$(cd "$(dirname "$0")/../.." && pwd)
export LC_ALL=C
cd "$WORK" || exit 1

# A build directory of the demo's own (it writes demo/ into it), with the
# programs and the sample database beside them, as `make` leaves them.
mkdir b
cp "$PURGIX_BIN" "$DBTOOL" "$BUILD"/purgix.cfg "$BUILD"/*.ovl b/ || fail "copying the build"

# Another database: one game, none of the demo's.
cat >games.manifest <<'EOF'
game: Gloamstone Deluxe
exe: GLOAM.EXE
length: 21056
main: 3C 91 0E 7A 22 B4
verify: 5D 17 C0 88 41 E9
files: gloam.cfg
EOF
"$DBTOOL" build games.manifest other-db >/dev/null || fail "database build"

# PURGIX as the user may have it: unset, empty, a database of their own, a
# directory that is gone.
for how in unset empty other missing; do
    case $how in
    unset) env=(env -u PURGIX) ;;
    empty) env=(env PURGIX=) ;;
    other) env=(env PURGIX="$WORK/other-db") ;;
    missing) env=(env PURGIX="$WORK/nonexistent") ;;
    esac
    code=0
    out=$("${env[@]}" bash "$src/samples/demo.sh" "$WORK/b" 2>&1) || code=$?
    check_eq "PURGIX $how: exit" 0 "$code"
    planted=$(printf '%s\n' "$out" | sed -n 's/^purgix-db: planted \([0-9]*\) games.*/\1/p')
    found=$(result "Games found" "$out" | head -1)
    [ -n "$planted" ] && [ "$planted" -gt 0 ] && pass || fail "PURGIX $how: nothing planted"
    check_eq "PURGIX $how: every planted game found" "$planted" "$found"
    check_has "PURGIX $how: the log shown" "  SEARCH FINAL RESULTS" "$out"
done

finish
