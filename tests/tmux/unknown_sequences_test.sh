#!/usr/bin/env bash
# Keys whose sequence the terminal's description does not name (TERM=screen,
# the default inside tmux and screen, has no Ctrl or Shift with a cursor or
# function key) are one key DOS never had, as in batch mode: not seen, never
# read as Esc and the letters behind it. A sequence the description lacks
# but the usual one of a DOS key (the Linux console's F1) is that key; Esc
# and a letter typed together stay two keys.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat
mkdir -p "$WORK/abc"

OUT=$WORK/out.bin start_purgix -- tree
wait_for "start" "Version 1.1"
bells() { tr -cd '\a' <"$WORK/out.bin" | wc -c; }

# At the menu: no question, no bell, and the menu still answers.
# Ctrl-Up, Shift-F1, Ctrl-Del, Shift-F5, Alt-Shift-Right.
keys C-Up S-F1 C-DC S-F5 M-S-Right
keys Down
wait_row "menu: Down after them" 6 "* The search and clean option"
check_eq "menu: no question" "" "$(screen_text | grep -c 'Terminate Purgix' | grep -v '^0$')"
check_eq "menu: no bell" 0 "$(bells)"

# In the editor: the typed text stays, Enter takes it.
keys p
wait_row "editor" 20 "Enter search path:  tree"
keys -l abc
keys C-Left C-Right S-Home
keys Enter
wait_gone "editor: taken" "Enter search path:"
keys p
wait_row "editor: the typed path is the new one" 20 "Enter search path:  abc"
keys Escape
wait_gone "editor: Esc still cancels" "Enter search path:"
check_eq "editor: no bell" 0 "$(bells)"

# The Linux console's F1 (Esc [ [ A) is F1 at the menu: the bell, nothing else.
keys -H 1b 5b 5b 41
deadline=$((SECONDS + WAIT_SECONDS))
while [ $SECONDS -lt $deadline ] && [ "$(bells)" = 0 ]; do sleep 0.05; done
check_eq "Linux F1: one bell" 1 "$(bells)"
check_eq "Linux F1: no question" "" "$(screen_text | grep -c 'Terminate Purgix' | grep -v '^0$')"

# Esc and y in one burst: Esc (the question), then y answers it.
keys -H 1b 79
wait_exit "Esc then y" 1

finish
