#!/usr/bin/env bash
# Taking and giving back the terminal: a terminal too small is refused, a
# resized one is redrawn, and a signal during the full screen ends cleanly.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat
TITLE="                             Purgix - The Vorlank"

# Smaller than 80 x 25: refused with a hint, before anything is drawn.
start_purgix 70 20 -- tree
wait_exit "small terminal" 1
case "$(cat "$WORK/stderr.txt")" in
*"80 x 25"*"70 x 20"*/B*) pass ;;
*) fail "small terminal message: $(cat "$WORK/stderr.txt")" ;;
esac
[ -e "$WORK/purgix.log" ] && fail "small terminal kept purgix.log" || pass
start_purgix 80 24 -- tree
wait_exit "one row short" 1

# Resized larger, then smaller, then back: the screen stays at the top left.
start_purgix -- tree
wait_for "start" "Version 1.1"
"${TMUX_CMD[@]}" resize-window -t "$SESSION" -x 100 -y 30
keys Down
wait_row "larger: still drawn at the top left" 6 "* The search and clean option"
check_eq "larger: title" "$TITLE" "$(row 1)"
check_eq "larger: status line on row 25" "                                  Version 1.1" "$(row 25)"
"${TMUX_CMD[@]}" resize-window -t "$SESSION" -x 60 -y 20
keys Down
wait_row "smaller: what fits is drawn" 6 "* The search and log"
"${TMUX_CMD[@]}" resize-window -t "$SESSION" -x 80 -y 25
keys Down
wait_row "back to 80 x 25, repainted" 6 "* The set log file option lets"
# The resize may be seen just after the Down: wait for the repaint itself.
wait_row "repainted status line" 25 "Version 1.1"
wait_row "repainted right edge" 6 "* The set log file option lets     █"
check_eq "repainted title" "$TITLE" "$(row 1)"
check_eq "repainted status line in place" "                                  Version 1.1" "$(row 25)"

# Ctrl-C during the full screen: the program ends, the terminal is restored.
keys C-c
wait_exit "interrupt" 130
[ -e "$WORK/purgix.log" ] && fail "interrupt kept the empty purgix.log" || pass

# A terminate signal while a question waits.
start_purgix -- tree
wait_for "start again" "Version 1.1"
keys x
wait_for "question" "Terminate Purgix ? [y/n]"
shell=$("${TMUX_CMD[@]}" display -p -t "$SESSION" '#{pane_pid}')
pid=$(pgrep -P "$shell" -x purgix | head -1)
if [ -n "$pid" ]; then
    kill -TERM "$pid"
    wait_exit "terminate signal" 143
else
    fail "program not found for the signal"
fi

finish
