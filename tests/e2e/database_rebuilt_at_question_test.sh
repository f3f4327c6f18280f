#!/usr/bin/env bash
# The database is rebuilt while a batch clean waits at a question about an
# earlier game. The files the search opened before it are of the old build,
# a files overlay opened after it would be of the new one: its names, at
# the old record's place, are another game's. The search must not read them
# as the old game's list: it ends, and deletes nothing more. Both ways of
# putting a database in place: a directory of its own (exchanged whole) and
# one shared with other files (renamed file by file).
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

# Slate fills files0.ovl (a read-only name among its fillers asks the
# question), so Quill's list is the first of files1.ovl. The new build puts
# Ember's list there, naming ember.sav.
fillers() { seq -f 'f%g.x' 1 5040 | tr '\n' ' '; }
slate() {
    printf '%s\n' "game: Slate Harbour" "exe: SLATE.EXE" "length: 2200" \
        "main: 51 52 53 54 55 56" "verify: 61 62 63 64 65 66" \
        "files: readonly:slate.hi $(fillers)" ""
}
quill() {
    printf '%s\n' "game: Quill Marsh" "exe: QUILL.EXE" "length: 2300" \
        "main: 71 72 73 74 75 76" "verify: 81 82 83 84 85 86" "files: quill.dat" ""
}
ember() {
    printf '%s\n' "game: Ember Quest" "exe: EMBER.EXE" "length: 4000" \
        "main: 11 22 33 44 55 66" "verify: AA BB CC DD EE FF" "files: ember.sav" ""
}
{ slate && quill; } >old.manifest
{ slate && ember && quill; } >new.manifest
"$DBTOOL" plant old.manifest seed >/dev/null || fail "plant"
rm seed/SLATE/f*.x

files_in() { (cd "$1" && ls | sort | tr '\n' ' ' | sed 's/ $//'); }

# round KIND: KIND "own" or "shared" database directory.
round() {
    rm -rf db tree
    "$DBTOOL" build old.manifest db >/dev/null || fail "$1: old build"
    [ "$1" = shared ] && echo mine >db/notes.txt
    # The directory the walk lists first holds the game asked about.
    mkdir -p tree/q tree/r
    mapfile -t dirs < <(ls -f tree | grep -v '^\.\.\?$')
    cp -p seed/SLATE/* "tree/${dirs[0]}/"
    cp -p seed/QUILL/* "tree/${dirs[1]}/"
    echo kept >"tree/${dirs[1]}/ember.sav"

    PURGIX=$WORK/db start_asked out.txt "$PURGIX_BIN" --jobs 1 /B /C tree
    answer y
    waitfor out.txt "is read only, delete" || fail "$1: no read-only question"
    "$DBTOOL" build new.manifest db >/dev/null || fail "$1: new build"
    answer y
    end_asked
    check_eq "$1: Quill's directory" "QUILL.EXE ember.sav quill.dat" "$(files_in "tree/${dirs[1]}")"
    [ "$asked_code" -ne 0 ] && pass || fail "$1: the clean reported success"
    check_has "$1: the message" "game database changed" "$(cat out.txt)"
    # The next run reads the new database whole, and cleans Quill by it.
    PURGIX=$WORK/db run out code "$PURGIX_BIN" /B /C /Y tree
    check_eq "$1: the next run" "ember.sav" "$(files_in "tree/${dirs[1]}")"
}

round own
round shared
finish
