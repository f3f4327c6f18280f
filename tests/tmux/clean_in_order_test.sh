#!/usr/bin/env bash
# On the full screen a message waits for a key, so a game's files go one by
# one: Ctrl-C at a "Can't delete" box leaves every later file of the game in
# place, however many jobs the search has. And the yes to "Delete game files"
# is about the files on the panel: a file replaced or rewritten while the
# question was up stays, and its box says so. A game written in place while
# a box waits is found after it, with threads as with one.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat quill.cfg quill.hi quill.sav
game="$WORK/tree/QUILL"
for f in quill.dat quill.cfg quill.hi quill.sav; do echo "data of $f" >"$game/$f"; done
seed="$WORK/seed"
cp -r "$game" "$seed"

# fresh_game: the game as planted, back in the tree.
fresh_game() {
    rm -rf "$game"
    cp -r "$seed" "$game"
}

# ---- Ctrl-C at a "Can't delete" box -----------------------------------------
# The game's first data file in the directory's order is the exclude list,
# one of the program's own files: it cannot be deleted, and its box comes
# before the files after it are touched.
listed=$(ls -U "$game")
refused=$(printf '%s\n' "$listed" | grep -m1 '\.dat$\|\.cfg$\|\.hi$\|\.sav$')
after=($(printf '%s\n' "$listed" | sed -n "/^$refused\$/,\$p" | tail -n +2))
before=($(printf '%s\n' "$listed" | sed -n "/^$refused\$/q;p"))
echo nothing.here >"$game/$refused"
start_purgix -- --jobs 8 /X"tree/QUILL/$refused" /C tree
wait_for "Ctrl-C: clean question" "Going to clean games !  Are you sure ? [y/n]" && keys y
wait_for "Ctrl-C: the box" "Can't delete $refused" && keys C-c
wait_exit "Ctrl-C at the box" 130
for f in "${after[@]}"; do [ -e "$game/$f" ] && pass || fail "Ctrl-C: $f, after the box, was deleted"; done
for f in "${before[@]}"; do [ -e "$game/$f" ] && fail "Ctrl-C: $f, before the box, was left" || pass; done
[ -e "$game/$refused" ] && pass || fail "Ctrl-C: the exclude list was deleted"

# ---- Files changed while "Delete game files" is up ---------------------------
fresh_game
rm -f "$WORK/purgix.log"
start_purgix -- --jobs 8 /S tree
wait_row "changed: question" 20 "Delete game files [y/n] ?"
printf 'not a game\n' >"$WORK/new.txt"
mv "$WORK/new.txt" "$game/QUILL.EXE"
printf 'rewritten by another program\n' >"$game/quill.cfg"
keys y
# Each box waits for its key; the results come after the last.
boxes=()
deadline=$((SECONDS + WAIT_SECONDS))
while [ $SECONDS -lt $deadline ]; do
    name=$(screen_text | sed -n "s/.*Can't delete \([^ ]*\).*/\1/p" | head -1)
    if [ -n "$name" ]; then
        boxes+=("$name")
        keys Enter
        while [ $SECONDS -lt $deadline ] && screen_text | grep -q "Can't delete $name"; do sleep 0.05; done
    elif screen_text | grep -q "Displaying search results"; then
        break
    else
        sleep 0.05
    fi
done
check_eq "changed: a box for each changed file" "QUILL.EXE quill.cfg" \
    "$(printf '%s\n' "${boxes[@]}" | sort | tr '\n' ' ' | sed 's/ $//')"
wait_row "changed: files deleted" 12 "Files deleted: 3"
check_eq "changed: the new executable stays" "not a game" "$(cat "$game/QUILL.EXE")"
check_eq "changed: the rewritten file stays" "rewritten by another program" "$(cat "$game/quill.cfg")"
for f in quill.dat quill.hi quill.sav; do [ -e "$game/$f" ] && fail "changed: $f was left" || pass; done
keys Down
wait_row "changed: the menu" 25 "Version 1.1"
keys x
wait_for "changed: terminate" "Terminate Purgix ? [y/n]" && keys y
wait_exit "changed" 1
case "$(cat "$WORK/purgix.log")" in
*"Files deleted     : 3"*) pass ;;
*) fail "changed: the log counts what went" ;;
esac

# ---- A game written in place while a box waits, by --jobs ---------------------
# Two copies of the game: the first the walk meets has the exclude list
# among its files, so a clean with /Y stops at its box; the second's
# executable is a file of the same length that is no game, which the
# threads have read ahead by then. While the box waits the game's bytes are
# written over it (the same inode, its directory unchanged): after the key
# the second game is found and cleaned, as with one job.
for jobs in 1 8; do
    what="written at a box, $jobs jobs"
    rm -rf "$WORK/tree" "$WORK/purgix.log"
    mkdir -p "$WORK/tree/D1" "$WORK/tree/D2"
    order=($(ls -U "$WORK/tree"))
    first="$WORK/tree/${order[0]}" second="$WORK/tree/${order[1]}"
    cp "$seed"/* "$first/" && cp "$seed"/* "$second/"
    echo nothing.here >"$first/quill.dat"
    head -c "$(stat -c %s "$seed/QUILL.EXE")" /dev/zero | tr '\0' k >"$WORK/junk"
    cat "$WORK/junk" >"$second/QUILL.EXE"
    start_purgix -- --jobs "$jobs" /X"tree/${order[0]}/quill.dat" /C /Y tree
    wait_for "$what: the box" "Can't delete quill.dat" || continue
    # Time for the threads to read the second directory, if they have not.
    sleep 0.3
    cat "$seed/QUILL.EXE" >"$second/QUILL.EXE"
    keys Enter
    wait_for "$what: results" "Displaying search results"
    check_eq "$what: the second game is cleaned" "" "$(ls "$second")"
    keys Space
    wait_row "$what: the menu" 25 "Version 1.1"
    # With /Y the program's own question to end is answered too.
    keys x
    wait_exit "$what" 1
done

# The same at the box of an executable that cannot be opened, which any
# search shows, Search and Log too. Permissions do not bind root, so then
# the program runs as nobody.
user_bin=$PURGIX_BIN
if [ "$(id -u)" -eq 0 ]; then
    if command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
        printf '#!/bin/sh\nexec setpriv --reuid=nobody --regid=nogroup --clear-groups -- %q "$@"\n' \
            "$PURGIX_BIN" >"$WORK/as-nobody"
        chmod 755 "$WORK/as-nobody" && chmod 777 "$WORK" && chmod -R a+rX "$WORK/db"
        user_bin=$WORK/as-nobody
    else
        user_bin=
        echo "note: no setpriv or no user nobody; the unopenable executable's box is not tried"
    fi
fi
for jobs in $([ -n "$user_bin" ] && echo 1 8); do
    what="written at an unopenable file's box, $jobs jobs"
    rm -rf "$WORK/tree" "$WORK/purgix.log"
    mkdir -p "$WORK/tree/D1" "$WORK/tree/D2"
    order=($(ls -U "$WORK/tree"))
    first="$WORK/tree/${order[0]}" second="$WORK/tree/${order[1]}"
    cp "$seed"/* "$second/" && cat "$WORK/junk" >"$second/QUILL.EXE"
    chmod -R a+rwX "$WORK/tree"
    echo locked >"$first/LOCKED.EXE" && chmod 000 "$first/LOCKED.EXE"
    PURGIX_BIN=$user_bin start_purgix -- --jobs "$jobs" /L tree
    wait_for "$what: the box" "Can't open file !" || continue
    sleep 0.3
    cat "$seed/QUILL.EXE" >"$second/QUILL.EXE"
    keys Enter
    wait_row "$what: the game is found" 8 "Games found  : 1"
    keys Space
    wait_row "$what: the menu" 25 "Version 1.1"
    keys x
    wait_for "$what: terminate" "Terminate Purgix ? [y/n]" && keys y
    wait_exit "$what" 1
done

finish
