#!/usr/bin/env bash
# Signals while the full screen is up: SIGINT (also as Ctrl-C typed on the
# terminal), SIGTERM and SIGHUP at the menu, after a search and at a question
# of a search. Each ends the program with 128 + the signal's number, the
# terminal given back as it was found (settings, echo, the shell's screen),
# and the log closed: removed when nothing was written to it, kept whole
# when a search wrote to it.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat quill.cfg

# The program's process: the only child of the pane's shell.
purgix_pid() {
    local shell
    shell=$("${TMUX_CMD[@]}" display-message -p -t "$SESSION" '#{pane_pid}')
    ps -o pid= --ppid "$shell" | tr -d ' ' | head -1
}

# after_exit NAME: the terminal echoes what is typed again.
echoes() {
    keys "typed-after-$1"
    wait_for "$1: typing echoes" "typed-after-$1"
}

log_kept() { # log_kept NAME: the log is there and ends after a whole entry
    if [ -s "$WORK/purgix.log" ]; then
        pass
        [ "$(tail -c 1 "$WORK/purgix.log" | od -An -c | tr -d ' ')" = '\n' ] && pass ||
            fail "$1: the log ends mid-line"
    else
        fail "$1: the log was not kept"
    fi
}

# ---- At the menu, nothing written: the log goes --------------------------
for sig in INT TERM HUP; do
    rm -f "$WORK/purgix.log"
    start_purgix -- tree
    wait_for "SIG$sig at the menu: start" "Version 1.1" || continue
    pid=$(purgix_pid)
    [ -n "$pid" ] && pass || fail "SIG$sig at the menu: no process"
    kill -s $sig "$pid"
    wait_exit "SIG$sig at the menu" $((128 + $(kill -l $sig)))
    echoes "$sig-menu"
    [ -e "$WORK/purgix.log" ] && fail "SIG$sig at the menu: an empty log was left" || pass
done

# Ctrl-C typed on the terminal is SIGINT too.
rm -f "$WORK/purgix.log"
start_purgix -- tree
wait_for "Ctrl-C at the menu: start" "Version 1.1" && keys C-c
wait_exit "Ctrl-C at the menu" 130
echoes "ctrl-c"

# ---- After a search: the log is kept --------------------------------------
rm -f "$WORK/purgix.log"
start_purgix -- /L tree
wait_for "SIGTERM after a search: done" "Search complete" && keys Enter
# The key that ends the results display is the menu's first: an arrow.
wait_row "SIGTERM after a search: results" 25 "Displaying search results" && keys Down
wait_row "SIGTERM after a search: the menu again" 25 "Version 1.1"
kill -s TERM "$(purgix_pid)"
wait_exit "SIGTERM after a search" 143
echoes "term-results"
log_kept "SIGTERM after a search"
grep -q "SEARCH FINAL RESULTS" "$WORK/purgix.log" && pass ||
    fail "SIGTERM after a search: the results are not in the log"

# ---- At a search's question: the game is left, the log kept ---------------
for sig in HUP INT; do
    rm -f "$WORK/purgix.log"
    start_purgix -- /S tree
    wait_for "SIG$sig at a question: asked" "Delete game files" || continue
    kill -s $sig "$(purgix_pid)"
    wait_exit "SIG$sig at a question" $((128 + $(kill -l $sig)))
    echoes "$sig-question"
    log_kept "SIG$sig at a question"
    [ -f "$WORK/tree/QUILL/QUILL.EXE" ] && pass || fail "SIG$sig at a question: the game was deleted"
done

finish
