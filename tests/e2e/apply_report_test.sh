#!/usr/bin/env bash
# --apply REPORT: a reviewed report of a log-only run is the plan of a
# clean. Only what it lists goes, only while each file is still the one the
# report saw, only files the database's entry names; a report that is not
# whole and sound, or of another database, changes nothing.
source "$(dirname "$0")/lib.sh" "$1"
need_tools jq
export LC_ALL=C
cd "$WORK"

setup_slate_quill seed
echo notes >seed/SLATE/notes.txt
echo bystander >seed/bystander.txt

# fresh: the tree as the seed has it, and a report of a log-only run of it
# (relative to $WORK), as report.json.
fresh() {
    chmod -R u+rwx tree outside q 2>/dev/null
    rm -rf tree outside q report.json out.json purgix.log
    cp -a seed tree
    run out code "$PURGIX_BIN" /B /L --json report.json tree
    [ "$code" = 0 ] || fail "the log-only run: $code"
}

# left: the files of the tree and beside it, sorted, links marked.
left() { find tree outside -mindepth 1 \( -type f -o -type l \) -printf '%p%y\n' 2>/dev/null | sed 's/f$//; s/l$/@/' | sort | tr '\n' ' '; }

# apply [ARG...]: the apply of report.json from another working directory,
# so each relative path of the report must be taken from its header.
apply() {
    local o c=0
    o=$(cd / && "$PURGIX_BIN" /B /Y --apply "$WORK/report.json" --json "$WORK/out.json" \
        "/F$WORK/purgix.log" "$@" \
        </dev/null 2>"$WORK/stderr") || c=$?
    out=$o
    code=$c
}

# passed PATH: the reason the output report gives for passing PATH over.
passed() { jq -r --arg p "$WORK/$1" 'select(.type == "passed_over" and .path == $p) | .reason' out.json; }

all_games="tree/QUILL/QUILL.EXE tree/QUILL/quill.dat tree/QUILL/quill.hi tree/SLATE/SLATE.EXE tree/SLATE/notes.txt tree/SLATE/slate.cfg tree/SLATE/slate.dat tree/SLATE/slate.hi tree/bystander.txt "

# Applied as it is, then filtered to fewer games: exactly what it lists goes.
fresh
check_eq "the report begins with its header" "header log 2 $WORK tree purgix" \
    "$(head -1 report.json | jq -r '[.type, .mode, .format, .cwd, .search_path, .program] | join(" ")')"
check_has "the header names the database by digest" '"database":"sha256:' "$(head -1 report.json)"
check_has "each file with its identity" '"dev":' "$(sed -n 2p report.json)"
apply
check_eq "as is: exit" 0 "$code"
check_eq "as is: only the games' files went" "tree/SLATE/notes.txt tree/bystander.txt " "$(left)"
check_has "as is: the console of a clean" "Files deleted       : 7" "$out"
check_eq "as is: the output report is of an apply" "apply" "$(head -1 out.json | jq -r .mode)"
check_eq "as is: its summary" "2 7" "$(tail -1 out.json | jq -r '"\(.games_deleted) \(.files_deleted)"')"
check_has "as is: the log" "Files deleted     : 4" "$(cat purgix.log)"

fresh
jq -c 'select(.type != "game" or .description != "Quill Marsh")' report.json >filtered.json
mv filtered.json report.json
apply
check_eq "filtered: exit" 0 "$code"
check_eq "filtered: the other game stays" \
    "tree/QUILL/QUILL.EXE tree/QUILL/quill.dat tree/QUILL/quill.hi tree/SLATE/notes.txt tree/bystander.txt " "$(left)"

# Changed after the report: CASE|CHANGE|FILES LEFT|PATH PASSED OVER|REASON
while IFS='|' read -r name change want path reason; do
    fresh
    eval "$change"
    apply
    check_eq "$name: exit" 2 "$code"
    check_eq "$name: files left" "$want" "$(left)"
    check_eq "$name: the reason" "$reason" "$(passed "$path")"
    check_has "$name: the log" "Passed over       : $WORK/$path: $reason" "$(cat purgix.log)"
done <<'CASES'
replaced|rm tree/SLATE/slate.dat; echo new >tree/SLATE/slate.dat|tree/SLATE/notes.txt tree/SLATE/slate.dat tree/bystander.txt |tree/SLATE/slate.dat|changed since the report
grown|echo more >>tree/SLATE/slate.dat|tree/SLATE/notes.txt tree/SLATE/slate.dat tree/bystander.txt |tree/SLATE/slate.dat|changed since the report
link|rm tree/SLATE/slate.dat; ln -s ../bystander.txt tree/SLATE/slate.dat|tree/SLATE/notes.txt tree/SLATE/slate.dat@ tree/bystander.txt |tree/SLATE/slate.dat|no longer a regular file
removed|rm tree/SLATE/slate.cfg|tree/SLATE/notes.txt tree/bystander.txt |tree/SLATE/slate.cfg|vanished
directory link|mkdir outside; mv tree/SLATE outside/SLATE; ln -s ../outside/SLATE tree/SLATE|outside/SLATE/SLATE.EXE outside/SLATE/notes.txt outside/SLATE/slate.cfg outside/SLATE/slate.dat outside/SLATE/slate.hi tree/SLATE@ tree/bystander.txt |tree/SLATE/SLATE.EXE|the game's directory is gone or reached through a link
no longer the game|truncate -s 100 tree/SLATE/SLATE.EXE|tree/SLATE/SLATE.EXE tree/SLATE/notes.txt tree/SLATE/slate.cfg tree/SLATE/slate.dat tree/SLATE/slate.hi tree/bystander.txt |tree/SLATE/SLATE.EXE|the executable no longer identifies as the game
CASES

# Forged: a file the database's entry does not name never goes, whatever
# identity the report gives it.
fresh
nsec=$(stat -c %.9Y tree/SLATE/notes.txt | cut -d. -f2)
notes=$(stat -c '{"name":"notes.txt","size":%s,"dev":%d,"ino":%i,"mtime_sec":%Y,' tree/SLATE/notes.txt)
notes="$notes\"mtime_nsec\":$((10#$nsec)),\"fate\":\"left\"}"
jq -c --argjson n "$notes" 'if .type == "game" and .exe == "SLATE.EXE" then .files += [$n] else . end' \
    report.json >forged.json
mv forged.json report.json
apply
check_eq "unnamed file: exit" 2 "$code"
check_eq "unnamed file: it stays, the games go" "tree/SLATE/notes.txt tree/bystander.txt " "$(left)"
check_eq "unnamed file: the reason" "not named by the database's entry for the game" \
    "$(passed tree/SLATE/notes.txt)"

# Refused whole, nothing deleted: CASE|EDIT OF report.json (a shell command)|TEXT OF THE ERROR
while IFS='|' read -r name edit want; do
    fresh
    mkdir -p outside && cp -a seed/SLATE outside/SLATE
    eval "$edit"
    apply
    check_eq "$name: exit" 1 "$code"
    check_has "$name: the error" "$want" "$(cat stderr)"
    check_has "$name: nothing deleted" "nothing was deleted" "$(cat stderr)"
    check_eq "$name: every file left" "outside/SLATE/SLATE.EXE outside/SLATE/notes.txt outside/SLATE/slate.cfg outside/SLATE/slate.dat outside/SLATE/slate.hi $all_games" "$(left)"
done <<'CASES'
outside the tree|sed -i '2s#"directory":"tree/SLATE/"#"directory":"tree/../outside/SLATE/"#' report.json|line 2: the game's directory is outside the searched tree
not JSON|sed -i '3s/.*/not json/' report.json|line 3: the line is not JSON
cut line|truncate -s -1 report.json|line 4: the line is cut off
cut short|sed -i '$d' report.json|line 3: the report ends before its summary
wrong type|sed -i '2s/"size":0/"size":"0"/' report.json|line 2: a file's size, device, inode or time is missing
NUL byte|printf 'x\0y\n' >>report.json|line 5: the line holds a NUL byte
NUL in a name|sed -i '2s/"name":"slate.dat"/"name":"slate.dat\\u0000x"/' report.json|line 2: a name holds a NUL byte
a file listed twice|jq -c 'if .type == "game" and .exe == "SLATE.EXE" then .files += [.files[0]] else . end' report.json >twice.json; mv twice.json report.json|line 2: a file of the game is listed twice
a game listed twice|sed -i '2p' report.json; sed -i '3s#"directory":"tree/SLATE/"#"directory":"tree//SLATE/."#' report.json|line 3: the game is listed twice
a slash in a name|sed -i '2s#"name":"slate.dat"#"name":"../bystander.txt"#' report.json|line 2: a file's name is no plain file name
no header|sed -i '1d' report.json|line 1: no header
empty|: >report.json|line 1: the report is empty
a report of a clean|rm -rf copy; cp -a seed copy; "$PURGIX_BIN" /B /C /Y --json report.json copy >/dev/null|line 1: the report is not of a log-only run
CASES

# Command lines an apply refuses before anything is read or changed:
# ARGUMENTS|TEXT OF THE ERROR
fresh
cp report.json seed.json
while IFS='|' read -r args want; do
    eval "run out code \"\$PURGIX_BIN\" $args"
    check_eq "$args: exit" 1 "$code"
    check_has "$args: the error" "$want" "$out$(cat stderr)"
    check_eq "$args: every file left" "$all_games" "$(left)"
done <<'CASES'
--apply report.json /Y|--apply needs /B.
/B /L --apply report.json|--apply cleans: use it without /S, /L or /?.
/B /Y --apply report.json tree|--apply takes no search path
/B /Y --apply report.json --json report.json|it is the report being applied
/B /Y --apply report.json /Freport.json|Can't open log file
/B /Y --apply report.json --skip tree|--apply takes no --skip or --one-file-system
/B /Y --apply report.json --one-file-system|--apply takes no --skip or --one-file-system
CASES
check_eq "the report applied is never written over" "$(cat seed.json)" "$(cat report.json)"

# A report from another database is refused before anything is changed.
fresh
mkdir other && (cd other && slate_manifest >games.manifest && "$DBTOOL" build games.manifest db >/dev/null)
PURGIX=$WORK/other/db apply
check_eq "another database: exit" 1 "$code"
check_has "another database: refused" "line 1: the report was made with another game database" "$(cat stderr)"
check_eq "another database: every file left" "$all_games" "$(left)"

# Without /Y the one question of a clean is asked; no is no.
fresh
STDIN=n run out code "$PURGIX_BIN" /B --apply report.json
check_has "asked: the clean's question" "Are you sure ? [y/n]" "$out"
check_eq "asked: no, nothing deleted" "$all_games" "$(left)"

# The report as standard input, which answers the questions: its own bytes
# ("{"type"...) must not answer them. With /Y nothing is read there.
for name in /dev/stdin report.json; do
    fresh
    c=0
    "$PURGIX_BIN" /B /F/dev/null --apply "$name" <report.json >/dev/null 2>stderr || c=$?
    check_eq "report as the answers, $name: exit" 1 "$c"
    check_has "report as the answers, $name: refused" "Standard input is a file this run reads or writes, not answers" "$(cat stderr)"
    check_eq "report as the answers, $name: nothing deleted" "$all_games" "$(left)"
done
fresh
c=0
"$PURGIX_BIN" /B /Y /F/dev/null --apply /dev/stdin <report.json >/dev/null 2>stderr || c=$?
check_eq "report as standard input with /Y: exit" 0 "$c"
check_eq "report as standard input with /Y: applied" "tree/SLATE/notes.txt tree/bystander.txt " "$(left)"

# An exclude list given to the apply keeps what it keeps in a clean: an
# executable on it is no game (none of its files go), a file on it stays.
# NAMES ON THE LIST|FILES LEFT|FATE OF slate.dat IN THE NEW REPORT
while IFS='|' read -r names want fate; do
    fresh
    printf '%s\n' "$names" >keep.txt
    apply "/X$WORK/keep.txt"
    check_eq "/X $names: exit" 0 "$code"
    check_eq "/X $names: files left" "$want" "$(left)"
    check_eq "/X $names: nothing passed over" "" "$(jq -r 'select(.type == "passed_over") | .path' out.json)"
    check_eq "/X $names: the fate" "$fate" \
        "$(jq -r 'select(.type == "game") | .files[] | select(.name == "slate.dat") | .fate' out.json)"
done <<'CASES'
SLATE.EXE|tree/SLATE/SLATE.EXE tree/SLATE/notes.txt tree/SLATE/slate.cfg tree/SLATE/slate.dat tree/SLATE/slate.hi tree/bystander.txt |
slate.exe|tree/SLATE/SLATE.EXE tree/SLATE/notes.txt tree/SLATE/slate.cfg tree/SLATE/slate.dat tree/SLATE/slate.hi tree/bystander.txt |
slate.dat|tree/SLATE/notes.txt tree/SLATE/slate.dat tree/bystander.txt |excluded
CASES

# The report of a log-only run with an exclude list is a plan too: what the
# list kept there (fate "excluded") stays, even applied without the list.
fresh
printf 'slate.dat\n' >keep.txt
run out code "$PURGIX_BIN" /B /L "/Xkeep.txt" --json report.json tree
check_eq "/L /X: the report marks the kept file" "excluded" \
    "$(jq -r 'select(.type == "game") | .files[] | select(.name == "slate.dat") | .fate' report.json)"
apply
check_eq "/L /X: exit" 0 "$code"
check_eq "/L /X: the kept file stays" "tree/SLATE/notes.txt tree/SLATE/slate.dat tree/bystander.txt " "$(left)"

# A read-only file gets the clean's read-only question; no keeps it.
fresh
chmod 444 tree/SLATE/slate.dat
STDIN=$'y\nn\n' run out code "$PURGIX_BIN" /B --apply report.json
check_has "read-only: asked" "slate.dat is read only, delete ? [y/n]" "$out"
check_eq "read-only: kept, the rest gone" "tree/SLATE/notes.txt tree/SLATE/slate.dat tree/bystander.txt " "$(left)"

# A name from the report reaches the console without its control bytes.
fresh
odd=$'odd\e[2Jname'
mv tree/SLATE "tree/$odd"
run out code "$PURGIX_BIN" /B /L --json report.json tree
echo more >>"tree/$odd/slate.dat"
apply
check_eq "odd name: exit" 2 "$code"
check_has "odd name: passed over" "Passed over slate.dat: changed since the report" "$out$(cat stderr)"
case "$out$(cat stderr)" in *$'\e'*) fail "odd name: an escape reached the console" ;; *) pass ;; esac
case "$(cat purgix.log)" in *$'\e'*) fail "odd name: an escape reached the log" ;; *) pass ;; esac
check_eq "odd name: only the changed file left" "tree/bystander.txt tree/$odd/notes.txt tree/$odd/slate.dat " "$(left)"

# A game directory this user may not open: passed over with that reason,
# not as a link.
if can_drop_privileges; then
    rm -rf mine && mkdir mine && cp -a seed mine/tree && chown -R nobody mine
    (cd mine && as_user "$PURGIX_BIN" /B /L /F/dev/null --json report.json tree >/dev/null) || fail "user: the log-only run"
    chown root mine/tree/SLATE && chmod 700 mine/tree/SLATE
    as_user "$PURGIX_BIN" /B /Y /F/dev/null --apply mine/report.json --json mine/out.json >/dev/null 2>&1
    check_eq "shut directory: the reason" "the game's directory cannot be opened: Permission denied" \
        "$(jq -r --arg p "$WORK/mine/tree/SLATE/SLATE.EXE" 'select(.type == "passed_over" and .path == $p) | .reason' mine/out.json)"
    rm -rf mine
else
    echo "SKIP: a game directory this user may not open: no user to drop to"
fi

# Into the quarantine: the files move, the manifest tells where they were,
# and a restore puts them back.
fresh
apply --quarantine "$WORK/q"
check_eq "quarantine: exit" 0 "$code"
check_eq "quarantine: the games left the tree" "tree/SLATE/notes.txt tree/bystander.txt " "$(left)"
check_eq "quarantine: fates" "quarantined" "$(jq -r 'select(.type == "file") | .fate' out.json | sort -u)"
run out code "$PURGIX_BIN" --restore "$(echo q/*)"
check_eq "quarantine: restored" "$all_games" "$(left)"

# Two games in one directory whose entries both name shared.cfg: the first
# game's clean takes it, and the second's is not told it vanished.
# CASE;FILTER OF THE REPORT (jq);APPLY'S ARGUMENTS;FILES LEFT
mkdir -p two
printf '%s\n' "game: Slate Harbour" "exe: SLATE.EXE" "length: 2200" "main: 51 52 53 54 55 56" \
    "verify: 61 62 63 64 65 66" "files: slate.dat shared.cfg" "" "game: Quill Marsh" "exe: QUILL.EXE" \
    "length: 2300" "main: 71 72 73 74 75 76" "verify: 81 82 83 84 85 86" "files: quill.dat shared.cfg" \
    >two/games.manifest
"$DBTOOL" build two/games.manifest two/db >/dev/null || fail "shared: the database"
"$DBTOOL" plant two/games.manifest two/seed >/dev/null || fail "shared: the plant"
mv two/seed/SLATE two/seed/G && mv two/seed/QUILL/QUILL.EXE two/seed/QUILL/quill.dat two/seed/G/ && rm -r two/seed/QUILL
export PURGIX=$WORK/two/db
while IFS=';' read -r name filter args want; do
    chmod -R u+rwx tree q 2>/dev/null
    rm -rf tree q out.json && cp -a two/seed tree
    run out code "$PURGIX_BIN" /B /L --json plan.json tree
    jq -c "$filter" plan.json >report.json
    eval "apply $args"
    check_eq "shared, $name: exit" 0 "$code"
    check_eq "shared, $name: nothing passed over" "" "$(jq -r 'select(.type == "passed_over") | .path' out.json)"
    check_eq "shared, $name: files left" "$want" "$(left)"
done <<'CASES'
as is;.;;
quarantined;.;--quarantine "$WORK/q";
the first game keeps it;if .type == "game" and .exe == "SLATE.EXE" then .files |= map(select(.name != "shared.cfg")) else . end;;
the second game keeps it;if .type == "game" and .exe == "QUILL.EXE" then .files |= map(select(.name != "shared.cfg")) else . end;;
neither game lists it;if .type == "game" then .files |= map(select(.name != "shared.cfg")) else . end;;tree/G/shared.cfg 
CASES

finish
