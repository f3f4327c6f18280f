#!/usr/bin/env bash
# Every key is seen where it was typed: Esc typed ahead of a short walk stops
# it; a key typed twice at a read-only question never answers the next
# game's question; Esc stops a batch clean with /Y at once; an arrow at a
# batch question is one key. Keys are typed before the program starts (it
# waits for `go`), so nothing here depends on timing.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat quill.cfg
exists() { [ -e "$1" ] && pass || fail "$2"; }
gone() { [ -e "$1" ] && fail "$2" || pass; }

# ---- Esc typed ahead of a walk of three entries ----------------------------
HOLD=1 start_purgix -- /L tree
keys Escape
go
wait_for "Esc ahead: the walk asks" "Terminate Purgix ? [y/n]"
check_eq "Esc ahead: asked during the search" "Searching..." "$(cols 25 34 45)"
keys n
wait_row "Esc ahead: the walk goes on after n" 25 "Displaying search results"
# Down closes the results and reaches the menu (Enter would start a search).
keys Down
wait_row "Esc ahead: the menu after the results" 25 "Version 1.1"
keys x
wait_for "Esc ahead: terminate from the menu" "Terminate Purgix ? [y/n]"
keys y
wait_exit "Esc ahead" 1

# ---- A key typed twice at a read-only question -----------------------------
# Two copies of the game: the outer one, with a read-only file, is found
# first (a directory's files come before its subdirectories).
rm -rf "$WORK/two"
mkdir -p "$WORK/two"
cp -r "$WORK/tree/QUILL" "$WORK/two/QUILL"
cp -r "$WORK/tree/QUILL" "$WORK/two/QUILL/INNER"
chmod 444 "$WORK/two/QUILL/quill.dat"
start_purgix -- /S two
wait_row "twice: first game asked" 20 "Delete game files [y/n] ?"
keys y
wait_for "twice: read-only question" "quill.dat is read only, delete ? [y/n]"
keys y y
wait_row "twice: the second game's own question" 20 "Delete game files [y/n] ?"
wait_gone "twice: read-only question answered" "is read only"
gone "$WORK/two/QUILL/quill.dat" "twice: the read-only file was not deleted after y"
# The stray key must not have answered: the question waits, its files stay.
sleep 0.3
exists "$WORK/two/QUILL/INNER/QUILL.EXE" "twice: the second game was deleted by the stray key"
check_eq "twice: still asking" "Delete game files [y/n] ?" "$(cols 20 27 51)"
keys n
wait_row "twice: search complete" 25 "Displaying search results"
exists "$WORK/two/QUILL/INNER/QUILL.EXE" "twice: the second game was deleted after n"
exists "$WORK/two/QUILL/INNER/quill.dat" "twice: the second game's data was deleted after n"
keys Down
wait_row "twice: menu" 25 "Version 1.1"
keys x
wait_for "twice: terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "twice" 1

# ---- Esc during a batch clean of 40 games with /Y --------------------------
rm -rf "$WORK/forty"
mkdir -p "$WORK/forty"
for i in $(seq 1 40); do cp -r "$WORK/tree/QUILL" "$WORK/forty/G$i"; done
count_games() { find "$WORK/forty" -name QUILL.EXE | wc -l; }
HOLD=1 start_purgix -- /B /C /Y forty
keys Escape
go
wait_exit "Esc in a batch clean" 1
left=$(count_games)
[ "$left" -gt 0 ] && pass || fail "Esc in a batch clean: all 40 games were deleted"
# Typed ahead, Esc is seen at the first look: not one game goes.
check_eq "Esc in a batch clean: games left" 40 "$left"

# ---- An arrow at a batch question is one extended key -----------------------
# Two wrong keys (its 0 and its scan code): two bells, the question written
# twice more; three bytes would have been three. Typed once the question is
# shown: keys typed before it are dropped.
rm -rf "$WORK/one"
cp -r "$WORK/tree" "$WORK/one"
# question_count N: until the batch output holds the clean question N times.
question_count() {
    local deadline=$((SECONDS + WAIT_SECONDS))
    while [ $SECONDS -lt $deadline ]; do
        [ "$(grep -c 'Going to clean games' "$WORK/batch.out" 2>/dev/null)" -ge "$1" ] && return 0
        sleep 0.05
    done
}
OUT=$WORK/batch.out start_purgix -- /B /C one
question_count 1
keys Up
question_count 3
sleep 0.2
check_eq "arrow at a batch question: question shown" 3 "$(grep -c 'Going to clean games' "$WORK/batch.out")"
check_eq "arrow at a batch question: bells" 2 "$(tr -cd '\a' <"$WORK/batch.out" | wc -c)"
keys y
wait_exit "arrow at a batch question" 0
gone "$WORK/one/QUILL/QUILL.EXE" "arrow at a batch question: y did not clean"

# ---- Keys typed ahead of a deleting question are dropped ---------------------
# At the batch clean question: a y typed before it was shown does not answer.
rm -rf "$WORK/one"
cp -r "$WORK/tree" "$WORK/one"
OUT=$WORK/batch.out HOLD=1 start_purgix -- /B /C one
keys y
go
question_count 1
sleep 0.5
exists "$WORK/one/QUILL/QUILL.EXE" "typed ahead: a y typed before the question cleaned"
[ -n "$(purgix_pid)" ] && pass || fail "typed ahead: the question did not wait"
# n, then the menu's x and the terminate question's y.
keys n x y
wait_exit "typed ahead" 1
exists "$WORK/one/QUILL/QUILL.EXE" "typed ahead: n cleaned"

finish
