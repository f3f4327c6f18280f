#!/usr/bin/env bash
# Damaged databases met during a real search: every database file cut at
# every length (each record boundary and each byte inside a record), each
# file missing, and (as a user whom permissions bind) each file and the
# directory unreadable. Each damage gives its own message and exit code 1,
# or, where the search never needs the damaged part, a clean run; never a
# crash or a hang.
source "$(dirname "$0")/lib.sh" "$1"
BELL=$'\a'
export LC_ALL=C
cd "$WORK"

# Three games; the last two share a main stamp, so finding the last one
# walks a chain of verify records. Every game has a name list.
cat >games.manifest <<'M'
game: Amber Road
exe: AMBER.EXE
length: 2600
main: 10 20 30 40 50 60
verify: 11 21 31 41 51 61
files: amber.dat amber.cfg

game: Basalt One
exe: BASALT.EXE
length: 3100
main: 70 71 72 73 74 75
verify: 01 02 03 04 05 06
files: basalt.dat

game: Basalt Two
exe: BASALT2.EXE
length: 3300
main: 70 71 72 73 74 75
verify: 09 08 07 06 05 04
files: basalt2.dat shared.cfg
M
"$DBTOOL" build games.manifest good >/dev/null || fail "database build"
plant_games tree

size_of() { stat -c %s "$1"; }

# search DB: a log-only batch search of the tree with database DB.
search() {
    PURGIX=$WORK/$1 run out code timeout 20 "$PURGIX_BIN" /B /L /F"$WORK/search.log" tree
}

search good
check_eq "good database: exit" 0 "$code"
check_has "good database: all found" "Games found         : 3" "$out"

verify_size=$(size_of good/verify.ovl)
files_size=$(size_of good/files0.ovl)
[ "$verify_size" -eq $((3 * 67)) ] && pass || fail "verify.ovl is not 3 records"

for file in purgix.cfg main.ovl verify.ovl files0.ovl; do
    full=$(size_of good/$file)
    for ((cut = 0; cut < full; cut++)); do
        rm -rf cut
        cp -r good cut
        truncate -s "$cut" cut/$file
        search cut
        name="$file cut to $cut"
        if [ "$code" -ge 124 ]; then
            fail "$name: exit $code (crash or hang)"
            continue
        fi
        case $file in
        purgix.cfg)
            check_eq "$name: exit" 1 "$code"
            check_eq "$name: message" "${BELL}Fatal error: config file read error" "$(cat "$WORK/stderr")"
            ;;
        main.ovl)
            check_eq "$name: exit" 1 "$code"
            check_eq "$name: message" "${BELL}Fatal error: main file read error" "$(cat "$WORK/stderr")"
            ;;
        verify.ovl)
            # A partial record does not count: the games past the last whole
            # record end the search with the count of records.
            check_eq "$name: exit" 1 "$code"
            check_has "$name: message" $'\nmax game number is '"$((cut / 67))" "$(cat "$WORK/stderr")"
            case "$(cat "$WORK/stderr")" in *"Fatal error"*) fail "$name: not a fatal error" ;; *) pass ;; esac
            ;;
        files0.ovl)
            # Only a list that runs past the end is missed.
            check_eq "$name: exit" 1 "$code"
            check_eq "$name: message" "${BELL}Fatal error: can't get files overlay data" \
                "$(cat "$WORK/stderr")"
            ;;
        esac
    done
done
# The five names fill files0.ovl, the last game's list ending it, so each
# cut above fell inside a list that the search needs.
[ "$files_size" -eq $((5 * 13)) ] && pass || fail "files0.ovl is $files_size bytes"

# A file missing. Where the database as a whole is not found, a second line
# says where it was looked for and how to name another.
where="purgix: looked for the game database in $WORK/gone (named by the PURGIX variable);"
where+=" choose another with --database DIR or PURGIX=DIR"
while IFS='|' read -r file message hint; do
    rm -rf gone
    cp -r good gone
    rm gone/$file
    search gone
    check_eq "missing $file: exit" 1 "$code"
    expected="${BELL}Fatal error: $message"
    [ "$hint" = where ] && expected+=$'\n'"$where"
    check_eq "missing $file: message" "$expected" "$(cat "$WORK/stderr")"
done <<'CASES'
purgix.cfg|can't open config file|where
main.ovl|can't open main data file|where
verify.ovl|can't open verify file|
files0.ovl|can't open files overlay data file|
CASES

# Longer files than the header needs are read as far as they go.
rm -rf long
cp -r good long
printf 'extra bytes' >>long/purgix.cfg
printf 'extra bytes' >>long/verify.ovl
search long
check_eq "files longer than needed: exit" 0 "$code"

# Unreadable files and directory: permissions do not bind root, so these run
# as nobody when the tests run as root, and are skipped when that cannot be.
if ! can_drop_privileges; then
    echo "SKIP: unreadable database cases: no unprivileged user to run them as"
else
    chmod -R a+rX tree good
    mkdir -p logs
    chmod 777 logs
    while IFS='|' read -r what message; do
        rm -rf locked
        cp -r good locked
        chmod -R a+rX locked
        if [ "$what" = dir ]; then chmod 0 locked; else chmod 0 "locked/$what"; fi
        out=$(PURGIX=$WORK/locked as_user timeout 20 "$PURGIX_BIN" /B /L /F"$WORK/logs/l.log" tree \
            2>&1 </dev/null)
        code=$?
        check_eq "unreadable $what: exit" 1 "$code"
        check_eq "unreadable $what: message" "${BELL}Fatal error: $message" \
            "$(printf '%s\n' "$out" | grep 'Fatal error' | tail -1)"
        chmod 755 locked
    done <<'CASES'
dir|can't open config file
purgix.cfg|can't open config file
main.ovl|can't open main data file
verify.ovl|can't open verify file
files0.ovl|can't open files overlay data file
CASES
fi

finish
