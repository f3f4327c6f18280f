#!/usr/bin/env bash
# The options an administrator types, tried as a careless user would:
# --database and where the program says it looked, --quiet in a batch run
# (and the same run without it), values of --json that are switches, --json -
# with the full screen, and a report cut by a file-size limit.
source "$(dirname "$0")/lib.sh" "$1"
need_tools python3
src_dir=$(cd "$(dirname "$0")/../.." && pwd)
BELL=$'\a'
unset PURGIX
cd "$WORK" || exit 1
setup_slate src
mkdir nodb

fresh_tree() {
    rm -rf tree
    cp -r src tree
}
gone() { [ ! -e tree/SLATE/SLATE.EXE ]; }

# ---- --database: wins over PURGIX; the fatal error says where it looked ----
fresh_tree
PURGIX=$WORK/nodb run out code "$PURGIX_BIN" /B /L --database "$WORK/db" /Fl.log tree
check_eq "--database over PURGIX: exit" 0 "$code"
check_has "--database over PURGIX: found" "Games found         : 1" "$out"
run out code "$PURGIX_BIN" /B /L --database=db /Fl.log tree
check_has "--database=DIR, relative: found" "Games found         : 1" "$out"

# Where it looked, for each way of choosing: NAME | environment | options.
cp "$PURGIX_BIN" "$WORK/lonely"
while IFS='|' read -r name env program options where; do
    # shellcheck disable=SC2086
    env $env "$program" $options /B /L /Fl.log tree >/dev/null 2>"$WORK/stderr" </dev/null
    code=$?
    check_eq "$name: exit" 1 "$code"
    check_eq "$name: two lines" "${BELL}Fatal error: can't open config file"$'\n'"purgix: looked for the game database in $where; choose another with --database DIR or PURGIX=DIR" \
        "$(cat "$WORK/stderr")"
done <<CASES
--database|PURGIX=$WORK/db|$PURGIX_BIN|--database $WORK/nodb|$WORK/nodb (named by --database)
PURGIX|PURGIX=$WORK/nodb|$PURGIX_BIN||$WORK/nodb (named by the PURGIX variable)
program's directory|PURGIX=|$WORK/lonely||$WORK/ (the program's own directory)
CASES
# --help and --version tell the same, and need no database there.
run out code "$PURGIX_BIN" --database "$WORK/nodb" --help
check_eq "--help: exit" 0 "$code"
check_has "--help: lists --database" "--database DIR " "$out"
check_has "--help: where it looks" $'The game database is looked for in\n  '"$WORK/nodb (named by --database)." "$out"
run out code "$PURGIX_BIN" --database "$WORK/db" --version
check_has "--version: the database named" "Game database: $WORK/db/purgix.cfg, 1 game" "$out"

# ---- --help lists every long option -----------------------------------------
run out code "$PURGIX_BIN" --help
help_text=$out
for option in --help --version --verbose --one-file-system --skip --database --json --quiet --jobs; do
    printf '%s\n' "$out" | grep -q -- "^$option\b" && pass || fail "--help lacks $option"
done

# ---- --jobs: the range the program takes is the one its pages give ---------
run out code "$PURGIX_BIN" /B /L --quiet --jobs 1024 /Fq.log --database db tree
check_eq "--jobs 1024: exit" 0 "$code"
run out code "$PURGIX_BIN" /B /L --jobs 1025 /Fq.log --database db tree
check_eq "--jobs 1025: refused" "${BELL}Fatal error:  Bad number of jobs  1025" "$(cat "$WORK/stderr")"
grep -q 'threads (1 to 1024)' "$src_dir/man/purgix.1" && pass || fail "man page: --jobs is not 1 to 1024"
check_has "--help: --jobs 1 to 1024" "1 to 1024" "$(printf '%s\n' "$help_text" | grep -A1 -- '^--jobs')"

# ---- --quiet: nothing on standard output but the questions ------------------
export PURGIX=$WORK/db
fresh_tree
run out code "$PURGIX_BIN" /B /L --quiet /Fq.log --json q.json tree
check_eq "--quiet: exit" 0 "$code"
check_eq "--quiet: standard output" "" "$out"
check_eq "--quiet: standard error" "" "$(cat "$WORK/stderr")"
check_has "--quiet: the log keeps the results" "Games found           : 1" "$(cat q.log)"
check_has "--quiet: the report keeps its summary" '"type":"summary"' "$(tail -1 q.json)"
# The same run without it: the console as it always was.
run out code "$PURGIX_BIN" /B /L /Fq.log tree
check_has "without --quiet: the results" "Games found         : 1" "$out"
check_has "without --quiet: the progress of the search" "Searching..." "$out"
# A question still shows, and only the question.
fresh_tree
STDIN=y run out code "$PURGIX_BIN" /B /C --quiet /Fq.log tree
check_eq "--quiet, clean asked: exit" 0 "$code"
check_eq "--quiet, clean asked: only the question" "Going to clean games !  Are you sure ? [y/n]" "$out"
gone && pass || fail "--quiet, clean asked: the game was not deleted"
# The clean question answered n leads to the menu, which is seen, as the
# terminate question after it is.
fresh_tree
STDIN=nxy run out code "$PURGIX_BIN" /B /C --quiet /Fq.log tree
check_eq "--quiet, clean refused: exit" 1 "$code"
check_has "--quiet, clean refused: the menu" "Search and Clean" "$out"
check_has "--quiet, clean refused: the terminate question" "Terminate Purgix ? [y/n]" "$out"
[ -e tree/SLATE/SLATE.EXE ] && pass || fail "--quiet, clean refused: the game was deleted"
# With /Y nothing is asked, so nothing is written.
fresh_tree
run out code "$PURGIX_BIN" /B /C /Y --quiet /Fq.log tree
check_eq "--quiet /Y: standard output" "" "$out"
gone && pass || fail "--quiet /Y: the game was not deleted"

# ---- --json's value is never a switch ---------------------------------------
fresh_tree
mkdir jdir && cd jdir || exit 1
while IFS='|' read -r value shown fix; do
    # shellcheck disable=SC2086
    run out code "$PURGIX_BIN" /B /C /Y --json $value ../tree
    check_eq "--json $value: exit" 1 "$code"
    check_eq "--json $value: message" "${BELL}Fatal error:  Option value looks like a switch  --json $shown"$'\n\n'"purgix: --json needs its value next; to name that file, write $fix" "$(cat "$WORK/stderr")"
    check_eq "--json $value: standard output" "" "$out"
done <<'CASES'
-L .|-L|./-L
/L|/L|//L
--quiet|--quiet|./--quiet
CASES
check_eq "refused --json: no file made" "" "$(ls -A)"
cd "$WORK" || exit 1
[ -e tree/SLATE/SLATE.EXE ] && pass || fail "refused --json: the clean ran"
# Named as a path, such a file is written.
run out code "$PURGIX_BIN" /B /L /Fq.log --json ./-L tree
check_eq "--json ./-L: exit" 0 "$code"
check_has "--json ./-L: the report" '"type":"summary"' "$(tail -1 ./-L)"

# ---- --json - is refused with the full screen, before the screen is taken ---
fresh_tree
run out code "$PURGIX_BIN" /C /Y --json - tree
check_eq "--json - full screen: exit" 1 "$code"
check_eq "--json - full screen: message" "${BELL}Fatal error:  JSON report on standard output needs /B"$'\n'"purgix: the full screen uses standard output; name a file with --json FILE" "$(cat "$WORK/stderr")"
check_eq "--json - full screen: standard output" "" "$out"
[ -e tree/SLATE/SLATE.EXE ] && pass || fail "--json - full screen: the clean ran"
run out code "$PURGIX_BIN" /B /L /Fq.log --json - tree
check_eq "--json - in batch: exit" 0 "$code"
check_has "--json - in batch: the report on standard output" '"type":"summary"' "$out"

# ---- A file-size limit never leaves half a line in the report --------------
# Many games, so the limit falls inside a line; the log is a device, which
# the limit does not bind.
rm -rf many
for i in $(seq 1 40); do cp -r src/SLATE "many/g$i" 2>/dev/null || { mkdir -p many && cp -r src/SLATE "many/g$i"; }; done
for blocks in 1 2 3 5; do
    rm -f cut.json
    (
        ulimit -f "$blocks"
        "$PURGIX_BIN" /B /L /F/dev/null --json cut.json many >/dev/null 2>"$WORK/stderr" </dev/null
    )
    code=$?
    check_eq "limit $blocks: exit" 1 "$code"
    check_has "limit $blocks: the failure named" "Can't write JSON report  cut.json" "$(cat "$WORK/stderr")"
    whole=$(python3 -c '
import json, sys
data = open(sys.argv[1], "rb").read()
ok = data.endswith(b"\n") or not data
for line in data.split(b"\n")[:-1]:
    try:
        json.loads(line)
    except ValueError:
        ok = False
print("whole" if ok else "cut")' cut.json)
    check_eq "limit $blocks: every line whole" whole "$whole"
    [ "$(stat -c %s cut.json)" -le $((blocks * 1024)) ] && pass || fail "limit $blocks: past the limit"
done

finish
