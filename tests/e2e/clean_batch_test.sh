#!/usr/bin/env bash
# Batch cleaning end to end: what is deleted, what is asked, what is left.
source "$(dirname "$0")/lib.sh" "$1"
BELL=$'\a'
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'EOF'
game: Ember Quest
exe: EMBER.EXE
length: 40000
main: 11 22 33 44 55 66
verify: AA BB CC DD EE FF
files: ember.dat readme.txt missing.cfg
EOF
build_games

# A fresh tree: the game with one listed name in other case, a file of its
# directory that is not the game's, and the game's names elsewhere.
make_tree() {
    chmod -R u+rwx tree moved outside 2>/dev/null
    rm -rf tree moved outside purgix.log
    plant_games tree
    mv tree/EMBER/readme.txt tree/EMBER/README.TXT
    rm tree/EMBER/missing.cfg
    printf 'datadata' >tree/EMBER/ember.dat
    echo notes >tree/EMBER/notes.txt
    mkdir -p tree/EMBER/sub tree/OTHER
    echo sub >tree/EMBER/sub/ember.dat
    echo other >tree/OTHER/ember.dat
    echo other >tree/OTHER/readme.txt
}

# The files that must survive every run.
check_bystanders() {
    for f in tree/EMBER/notes.txt tree/EMBER/sub/ember.dat tree/OTHER/ember.dat \
        tree/OTHER/readme.txt; do
        [ -f "$f" ] && pass || fail "$1: $f was deleted"
    done
}

game_left() { (cd tree/EMBER && ls EMBER.EXE ember.dat README.TXT 2>/dev/null | sort | tr '\n' ' '); }

# /Y: no question at all, every game file deleted, each path on its own line.
make_tree
run out code "$PURGIX_BIN" /B /C /Y tree
check_eq "clean /Y: exit" 0 "$code"
check_eq "clean /Y: left" "" "$(game_left)"
check_bystanders "clean /Y"
check_eq "clean /Y: paths" $'tree/EMBER/EMBER.EXE\ntree/EMBER/README.TXT\ntree/EMBER/ember.dat' \
    "$(printf '%s\n' "$out" | grep '^tree/' | sort)"
check_has "clean /Y: deleting line" $'Deleting:\ntree/EMBER/' "$out"
case "$out" in *"Now checking:"* | *"Are you sure"* | *"read only"*) fail "clean /Y: extra output" ;; *) pass ;; esac
check_has "clean /Y: results" $'Games found         : 1\nTotal games size    : 40008 Bytes
Total games files   : 3\nGames deleted       : 1\nFiles deleted       : 3
Total bytes deleted : 40008' "$out"
check_has "clean /Y: logged" $'Files deleted     : 3\nFiles deleted size: 40008 Bytes\n' \
    "$(cat purgix.log)"

# A read-only file is asked about (root too); the answer decides.
for answer in y n; do
    make_tree
    chmod 444 tree/EMBER/README.TXT
    STDIN="y${answer}" run out code "$PURGIX_BIN" /B /C tree
    check_eq "read-only $answer: exit" 0 "$code"
    check_has "read-only $answer: question" "README.TXT is read only, delete ? [y/n]" "$out"
    if [ "$answer" = y ]; then
        check_eq "read-only y: left" "" "$(game_left)"
        check_has "read-only y: counted" "Files deleted       : 3" "$out"
    else
        check_eq "read-only n: left" "README.TXT " "$(game_left)"
        check_eq "read-only n: mode kept" "444" "$(stat -c %a tree/EMBER/README.TXT)"
        check_has "read-only n: counted" "Files deleted       : 2" "$out"
    fi
    case "$out" in *"Can't delete"*) fail "read-only $answer: reported a failure" ;; *) pass ;; esac
    check_bystanders "read-only $answer"
done

# /Y answers the read-only question unseen.
make_tree
chmod 444 tree/EMBER/README.TXT
run out code "$PURGIX_BIN" /B /C /Y tree
check_eq "read-only /Y: left" "" "$(game_left)"
case "$out" in *"read only"*) fail "read-only /Y: question shown" ;; *) pass ;; esac

# A log-only search changes nothing, not even a read-only file's mode.
make_tree
chmod 444 tree/EMBER/README.TXT
run out code "$PURGIX_BIN" /B /L tree
check_eq "log only: exit" 0 "$code"
check_eq "log only: left" "EMBER.EXE README.TXT ember.dat " "$(game_left)"
check_eq "log only: mode kept" "444" "$(stat -c %a tree/EMBER/README.TXT)"
case "$out" in *"Deleting:"* | *"read only"*) fail "log only: deletion output" ;; *) pass ;; esac
check_has "log only: found" "Games found         : 1" "$out"

# The exclude list: names protect in either case of A to Z; the main
# executable on the list means the game is not found at all.
make_tree
printf 'ember.dat\nREADME.TXT\n' >exclude.txt
run out code "$PURGIX_BIN" /B /C /Y /Xexclude.txt tree
check_eq "exclude: left" "README.TXT ember.dat " "$(game_left)"
check_has "exclude: counted" $'Total games files   : 3\nGames deleted       : 1\nFiles deleted       : 1' "$out"
make_tree
mv tree/EMBER/EMBER.EXE tree/EMBER/mygamelauncher01.exe
printf '%s\n' "mygamelauncher01.exe" >exclude.txt
run out code "$PURGIX_BIN" /B /C /Y -xexclude.txt tree
check_has "exclude exe: not found" "Games found         : 0" "$out"
[ -f tree/EMBER/mygamelauncher01.exe ] && pass || fail "exclude exe: deleted"

# The three fatal texts of an exclude list that cannot be read.
mkdir -p adir
run out code "$PURGIX_BIN" /B /L /Xnone.txt tree
check_eq "missing list: exit" 1 "$code"
# The texts name no file; the line after them does.
check_eq "missing list: message" "${BELL}Fatal error: Can't find exclude list file "$'\n'"purgix: the exclude list file named 'none.txt'" "$(cat "$WORK/stderr")"
run out code "$PURGIX_BIN" /B /L /Xadir tree
check_eq "directory list: message" "${BELL}Fatal error: Can't open exclude list file "$'\n'"purgix: the exclude list file named 'adir'" "$(cat "$WORK/stderr")"
if [ "$(id -u)" != 0 ]; then
    printf 'x\n' >locked.txt && chmod 000 locked.txt
    run out code "$PURGIX_BIN" /B /L /Xlocked.txt tree
    check_eq "unreadable list: message" "${BELL}Fatal error: Can't read exclude list file " "$(cat "$WORK/stderr")"
fi

# The game's directory is swapped for a link to another directory while the
# read-only question waits: nothing outside the tree is deleted.
make_tree
chmod 444 tree/EMBER/README.TXT
mkdir outside
for f in EMBER.EXE ember.dat README.TXT; do echo outside >"outside/$f"; done
rm -f keys
mkfifo keys
"$PURGIX_BIN" /B /C tree <keys >race.txt 2>&1 &
pid=$!
exec 7>keys
printf 'y' >&7
for _ in $(seq 200); do grep -q "read only" race.txt && break; sleep 0.05; done
check_has "race: question" "README.TXT is read only, delete ? [y/n]" "$(cat race.txt)"
mv tree/EMBER moved
ln -s "$WORK/outside" tree/EMBER
printf 'y' >&7
code=0
wait "$pid" || code=$?
exec 7>&-
check_eq "race: exit" 0 "$code"
check_eq "race: outside kept" "outside outside outside" \
    "$(cat outside/EMBER.EXE outside/ember.dat outside/README.TXT | tr '\n' ' ' | sed 's/ $//')"
check_eq "race: game deleted where it was" "notes.txt sub " "$(ls moved | tr '\n' ' ')"
check_has "race: counted" "Files deleted       : 3" "$(cat race.txt)"

finish
