#!/usr/bin/env bash
# The long options beside the DOS switches: --help and --version with and
# without a database, "--" before a path that begins with '-', unknown
# options, values in both forms, and fatal errors on standard error alone.
source "$(dirname "$0")/lib.sh" "$1"
BELL=$'\a'
unset PURGIX
cd "$WORK"
cat >games.manifest <<'M'
game: Copper Isle
exe: COPPER.EXE
length: 2400
main: 31 32 33 34 35 36
verify: 41 42 43 44 45 46
files: copper.dat
M
build_games
mkdir -p nodb run

# in_run OUTVAR CODEVAR CMD...: run, from the directory run/, which must
# stay free of a purgix.log.
in_run() {
    cd "$WORK/run" || return
    run "$@"
    cd "$WORK" || return
}

usage_head=$'\nPURGIX - The Vorlank, Version 1.1.\nPURGIX [search path]'

# ---- --help: the usage text and the long options, with or without a database
for db in "$WORK/db" "$WORK/nodb"; do
    name="--help, PURGIX=${db##*/}"
    PURGIX=$db in_run out code "$PURGIX_BIN" --help
    check_eq "$name: exit" 0 "$code"
    check_eq "$name: starts with the usage text" "$usage_head" "${out:0:${#usage_head}}"
    for line in "--help " "--version " "--verbose " "--one-file-system " "--skip DIR " "-- "; do
        printf '%s\n' "$out" | grep -q -- "^$line" && pass || fail "$name: no line for $line"
    done
    check_eq "$name: nothing on standard error" "" "$(cat "$WORK/stderr")"
    [ -e run/purgix.log ] && fail "$name: created purgix.log" || pass
    printf '%s\n' "$out" | awk 'length > 79 { exit 1 }' && pass || fail "$name: a line wider than 79"
done
# /? keeps its order: the database header is read first.
PURGIX=$WORK/nodb in_run out code "$PURGIX_BIN" /?
check_eq "/? without a database: exit" 1 "$code"
check_eq "/? without a database: message" "${BELL}Fatal error: can't open config file" \
    "$(head -1 "$WORK/stderr")"

# ---- --version: the game count of the database found, or that none was
PURGIX=$WORK/db in_run out code "$PURGIX_BIN" --version
check_eq "--version with a database: exit" 0 "$code"
check_eq "--version with a database" $'purgix 1.1\nGame database: '"$WORK/db/purgix.cfg, 1 game" "$out"
PURGIX=$WORK/nodb in_run out code "$PURGIX_BIN" --version
check_eq "--version without a database: exit" 0 "$code"
check_eq "--version without a database" \
    $'purgix 1.1\nGame database: none found ('"$WORK/nodb/purgix.cfg)" "$out"
mkdir bad && head -c 5 db/purgix.cfg >bad/purgix.cfg
PURGIX=$WORK/bad in_run out code "$PURGIX_BIN" --version
check_eq "--version with a damaged header: exit" 0 "$code"
check_has "--version with a damaged header" "$WORK/bad/purgix.cfg cannot be read or is damaged" "$out"
[ -e run/purgix.log ] && fail "--version created purgix.log" || pass
run out code "$DBTOOL" --version
check_eq "purgix-db --version" "purgix-db 1.1" "$out"
check_eq "purgix-db --version: exit" 0 "$code"

# ---- Errors: on standard error only, standard output empty of them --------
while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    PURGIX=$WORK/db in_run out code "$PURGIX_BIN" $args
    check_eq "[$args]: exit" 1 "$code"
    check_eq "[$args]: message on standard error" "${BELL}Fatal error: $message" "$(cat "$WORK/stderr")"
    check_eq "[$args]: standard output empty" "" "$out"
done <<'CASES'
--frobnicate| Unknown switch  --frobnicate
--hel| Unknown switch  --hel
--skip| Option needs a value  --skip
--quiet=yes| Option takes no value  --quiet=yes
/B /L --skip=nowhere| Can't find skip directory  nowhere
/B|Batch mode should be used with /L or /C modes only.
/K| Unknown switch  /K
--list-quarantine q --restore q/r|--restore, --list-quarantine and --purge-quarantine go one at a time.
/B /C /Y --purge-quarantine q --older-than 1|--purge-quarantine searches nothing: use it without /S, /C, /L, /?, a search path or --apply.
--list-quarantine q ..|--list-quarantine searches nothing: use it without /S, /C, /L, /?, a search path or --apply.
/B --apply r.json --restore q/r|--restore searches nothing: use it without /S, /C, /L, /?, a search path or --apply.
--list-quarantine=| Option needs a value  --list-quarantine
--purge-quarantine= --older-than 1| Option needs a value  --purge-quarantine
--restore=| Option needs a value  --restore
--run r|--run goes with --restore.
--list-quarantine q --older-than 3|--older-than goes with --purge-quarantine.
--restore q/r --json r.json|--restore writes no log, JSON report or quarantine: use it without /F, --json or --quarantine.
/Fr.log --list-quarantine q|--list-quarantine writes no log, JSON report or quarantine: use it without /F, --json or --quarantine.
--purge-quarantine q --older-than 1 --quarantine q2|--purge-quarantine writes no log, JSON report or quarantine: use it without /F, --json or --quarantine.
CASES

# A fatal error in the middle of a batch run: the report on standard output
# keeps its lines, the error is on standard error alone.
mkdir -p tree/one && "$DBTOOL" plant games.manifest tree/one >/dev/null
cp -r db cutdb && : >cutdb/verify.ovl
PURGIX=$WORK/cutdb in_run out code "$PURGIX_BIN" /B /L ../tree
check_eq "max game number: exit" 1 "$code"
check_eq "max game number: on standard error" $'\nmax game number is 0' "$(cat "$WORK/stderr")"
check_eq "max game number: the report so far on standard output" "Searching..." \
    "$(printf '%s\n' "$out" | tail -1)"

# ---- "--" ends the options: a path that begins with '-' -------------------
mkdir -- -games && cp -r tree/one/. ./-games/
run out code "$PURGIX_BIN" /B /L /Fdash.log -- -games
check_eq "-- then -games: exit" 0 "$code"
check_has "-- then -games: searched" "Games found         : 1" "$out"
run out code "$PURGIX_BIN" /B /L -games
check_eq "-games without --: a switch" "${BELL}Fatal error:  Unknown switch  -games" "$(cat "$WORK/stderr")"
run out code "$PURGIX_BIN" /B /L -- --skip
check_eq "-- then --skip: a missing path" "${BELL}Fatal error:  Can't find search path  --skip" \
    "$(cat "$WORK/stderr")"

# ---- Values in both forms ------------------------------------------------
mkdir -p two/a two/b
cp -r tree/one/. two/a/ && cp -r tree/one/. two/b/
for form in "--skip=two/a" "--skip two/a"; do
    # shellcheck disable=SC2086
    run out code "$PURGIX_BIN" /B /L /Fform.log $form two
    check_eq "[$form]: exit" 0 "$code"
    check_has "[$form]: one game left" "Games found         : 1" "$out"
    check_has "[$form]: the other one logged" "two/b/" "$(cat form.log)"
done

finish
