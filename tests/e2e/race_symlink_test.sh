#!/usr/bin/env bash
# Swaps made while a batch clean waits at a read-only question: the game's
# directory replaced by a symbolic link to a directory outside the tree, and
# the game's files replaced by symbolic links to files outside it. After the
# yes, nothing outside the tree is deleted, emptied or made writable, and no
# link is followed.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'M'
game: Rook Valley
exe: ROOK.EXE
length: 2300
main: 81 82 83 84 85 86
verify: 91 92 93 94 95 96
files: rook.dat rook.cfg rook.hi rook.sav
M
setup_games seed

# Outside the tree: files of the game's names, some read-only, with content.
make_outside() {
    chmod -R u+rwx outside 2>/dev/null
    rm -rf outside
    mkdir outside
    for f in ROOK.EXE rook.dat rook.cfg rook.hi rook.sav; do echo "precious $f" >outside/$f; done
    chmod 0444 outside/rook.hi outside/ROOK.EXE
    chmod 0400 outside/rook.sav
}
outside_state() { (cd outside && stat -c '%n %a %s %i' * && cat ./*) | sort; }

# A tree whose game has every file read-only, so a question is asked for
# each file and the first one waits before anything has been deleted.
make_tree() {
    chmod -R u+rwx tree 2>/dev/null
    rm -rf tree
    mkdir tree
    cp -r seed/ROOK tree/ROOK
    chmod 0444 tree/ROOK/*
    echo bystander >tree/keep.txt
}

# start: a batch clean of the tree reading its answers from a FIFO held open
# on descriptor 7; the clean question is answered yes.
start() {
    rm -f keys out.txt purgix.log
    mkfifo keys
    "$PURGIX_BIN" /B /C tree <keys >out.txt 2>&1 &
    pid=$!
    exec 7>keys
    waitfor out.txt "Are you sure" || fail "$1: no clean question"
    printf 'y' >&7
    waitfor out.txt "is read only, delete" || fail "$1: no read-only question"
}

# finish_run NAME [EXIT]: yes to every further question, then the program's
# end, with EXIT (0 unless given: 2 when a file was refused).
finish_run() {
    printf 'yyyyyyyyyyyyyyyyyyyy' >&7
    exec 7>&-
    code=0
    wait "$pid" || code=$?
    check_eq "$1: exit" "${2:-0}" "$code"
    check_eq "$1: outside untouched" "$before" "$(outside_state)"
    [ -f tree/keep.txt ] && pass || fail "$1: a bystander went"
    rm -f keys
}

# ---- The game's directory becomes a link --------------------------------
# The directory moves within the tree and a link to the outside directory
# takes its name. The clean goes on in the directory it found (now ROOK.old,
# still inside the tree); the link and its target are never touched.
make_outside
make_tree
before=$(outside_state)
start "dir swap"
mv tree/ROOK tree/ROOK.old
ln -s "$WORK/outside" tree/ROOK
finish_run "dir swap"
[ -L tree/ROOK ] && pass || fail "dir swap: the link itself was removed"
left=$(find tree/ROOK.old -type f | wc -l)
check_eq "dir swap: the found directory was cleaned" 0 "$left"

# The directory is moved out of the tree altogether and replaced by the
# link: whatever happens to the moved directory, the link's target is safe.
make_outside
make_tree
before=$(outside_state)
start "dir moved out"
mv tree/ROOK moved-out
ln -s "$WORK/outside" tree/ROOK
finish_run "dir moved out"
rm -rf moved-out

# A link to the directory that holds the outside files, by a relative name.
make_outside
make_tree
before=$(outside_state)
start "dir swap, relative link"
mv tree/ROOK tree/ROOK.old
ln -s ../outside tree/ROOK
finish_run "dir swap, relative link"

# ---- The game's files become links --------------------------------------
# Every file of the game, the one being asked about included, is replaced by
# a link to the outside file of the same name. Links are not files of the
# tree: the program can neither make them writable nor delete them, and says
# so; their targets keep their modes and contents.
make_outside
make_tree
before=$(outside_state)
start "file swap"
for f in tree/ROOK/*; do
    name=${f##*/}
    chmod u+w "$f"
    rm -f "$f"
    ln -s "$WORK/outside/$name" "$f"
done
finish_run "file swap" 2
links=$(find tree/ROOK -type l | wc -l)
check_eq "file swap: the links are left alone" 5 "$links"
check_has "file swap: reported" "Can't delete" "$(cat out.txt)"
check_eq "file swap: nothing counted deleted" "0" \
    "$(sed -n 's/.*Files deleted *: \([0-9]*\).*/\1/p' out.txt)"

# Only some files swapped: the others are deleted as asked.
make_outside
make_tree
before=$(outside_state)
start "partial file swap"
for name in rook.hi rook.sav; do
    chmod u+w tree/ROOK/$name
    rm -f tree/ROOK/$name
    ln -s "$WORK/outside/$name" tree/ROOK/$name
done
finish_run "partial file swap" 2
check_eq "partial file swap: what is left" "rook.hi rook.sav" \
    "$(cd tree/ROOK && ls | sort | tr '\n' ' ' | sed 's/ $//')"

# ---- A file swapped for a link to a directory outside -------------------
make_outside
make_tree
before=$(outside_state)
start "file to dir link"
chmod u+w tree/ROOK/rook.dat
rm -f tree/ROOK/rook.dat
ln -s "$WORK/outside" tree/ROOK/rook.dat
finish_run "file to dir link" 2

finish
