#!/usr/bin/env bash
# What a yes may delete: the game's name for a file, never the file's mode,
# and never one of the program's own files (the open log, the database, the
# exclude list), whatever name or directory they have.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'EOF2'
game: Ember Quest
exe: EMBER.EXE
length: 40000
main: 11 22 33 44 55 66
verify: AA BB CC DD EE FF
files: ember.dat readme.txt verify.ovl purgix.log skip.txt config.bak
EOF2
build_games
plant_games plant && mkdir src && cp plant/EMBER/EMBER.EXE src/ && rm -rf plant

# A read-only file outside the tree, hard-linked into the game's directory
# under a listed name: a yes removes that name only; a no keeps both.
for answer in y n; do
    rm -rf tree outside purgix.log
    plant_games tree
    rm -f tree/EMBER/verify.ovl tree/EMBER/purgix.log tree/EMBER/skip.txt tree/EMBER/config.bak
    mkdir outside
    printf 'outside content' >outside/shared.txt
    chmod 444 outside/shared.txt
    rm tree/EMBER/readme.txt
    ln outside/shared.txt tree/EMBER/readme.txt
    ino=$(stat -c %i outside/shared.txt)
    STDIN=y$answer run out code "$PURGIX_BIN" /B /C tree
    check_eq "link $answer: exit" 0 "$code"
    check_has "link $answer: asked" "readme.txt is read only, delete ? [y/n]" "$out"
    check_eq "link $answer: outside mode" "444 $ino outside content" \
        "$(stat -c '%a %i' outside/shared.txt) $(cat outside/shared.txt)"
    if [ $answer = y ]; then
        check_eq "link y: name gone" "" "$(ls tree/EMBER)"
        check_eq "link y: one name left" 1 "$(stat -c %h outside/shared.txt)"
        check_eq "link y: counted" 3 "$(result "Files deleted" "$out")"
    else
        check_eq "link n: name kept" "readme.txt" "$(ls tree/EMBER)"
        check_eq "link n: its mode" 444 "$(stat -c %a tree/EMBER/readme.txt)"
        check_eq "link n: counted" 2 "$(result "Files deleted" "$out")"
    fi
    case "$out" in *"Can't delete"*) fail "link $answer: a failure reported" ;; *) pass ;; esac
done

# The program's own files in the game's directory under listed names: the
# log given with /F, the exclude list, and the database's files, either the
# database itself (PURGIX names the game's directory) or hard links to it
# (read-only ones too) from a database kept outside the tree.
for db_at in here outside; do
    rm -rf tree outside purgix.log
    plant_games tree
    rm -f tree/EMBER/verify.ovl tree/EMBER/purgix.log tree/EMBER/skip.txt tree/EMBER/config.bak
    echo nothing.txt >tree/EMBER/skip.txt
    if [ $db_at = here ]; then
        cp -r db/. tree/EMBER/
        dbdir=$WORK/tree/EMBER
        ln tree/EMBER/purgix.cfg tree/EMBER/config.bak
    else
        mkdir outside
        cp -r db outside/db
        dbdir=$WORK/outside/db
        ln outside/db/verify.ovl tree/EMBER/verify.ovl
        ln outside/db/purgix.cfg tree/EMBER/config.bak
        chmod 444 tree/EMBER/verify.ovl tree/EMBER/skip.txt
    fi
    sum_before=$(cd tree/EMBER && cat verify.ovl skip.txt config.bak | md5sum)
    PURGIX=$dbdir run out code "$PURGIX_BIN" /B /C /Y /Ftree/EMBER/purgix.log \
        /Xtree/EMBER/skip.txt tree
    check_eq "own $db_at: exit, the refusals told" 2 "$code"
    for f in verify.ovl purgix.log skip.txt config.bak; do
        check_has "own $db_at: $f reported" "Can't delete $f" "$out"
        [ -f "tree/EMBER/$f" ] && pass || fail "own $db_at: $f was deleted"
    done
    for f in EMBER.EXE ember.dat readme.txt; do
        [ -e "tree/EMBER/$f" ] && fail "own $db_at: $f was left" || pass
    done
    case "$out" in *"read only"*) fail "own $db_at: asked about an own file" ;; *) pass ;; esac
    check_eq "own $db_at: unchanged" "$sum_before" \
        "$(cd tree/EMBER && cat verify.ovl skip.txt config.bak | md5sum)"
    check_eq "own $db_at: files found" 7 "$(result "Total games files" "$out")"
    check_eq "own $db_at: files deleted" 3 "$(result "Files deleted" "$out")"
    check_has "own $db_at: log kept whole" "Files deleted         : 3" \
        "$(tr -d '\r' <tree/EMBER/purgix.log)"
    # Every database file is still there and still serves a search.
    for f in $(cd db && ls); do [ -f "$dbdir/$f" ] && pass || fail "own $db_at: $f lost"; done
    cp src/EMBER.EXE tree/EMBER/
    PURGIX=$dbdir run out code "$PURGIX_BIN" /B /L tree
    check_eq "own $db_at: database still serves" "0 1" "$code $(result "Games found" "$out")"
    chmod -R u+w tree
done

finish
