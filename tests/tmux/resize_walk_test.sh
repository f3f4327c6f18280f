#!/usr/bin/env bash
# A terminal resized while a walk runs is drawn anew at once, not only at the
# next key wait: made smaller and then 80 x 25 again, the rows the smaller
# terminal lost (the status line, the boxes' right edges) are back while the
# walk still goes on. The walk reads no keys, so only the resize can bring
# the repaint. Each directory read is slowed (strace) so the walk lasts.
source "$(dirname "$0")/lib.sh" "$1"

command -v strace >/dev/null || { echo "SKIP: needs strace"; exit 77; }
strace -f -qq -o /dev/null -e inject=getpid:retval=1 true 2>/dev/null ||
    { echo "SKIP: strace cannot trace here (ptrace refused)"; exit 77; }

make_tree quill.dat
for d in $(seq 1 100); do
    mkdir -p "$WORK/tree/d$d"
    : >"$WORK/tree/d$d/f.txt"
done
cat >"$WORK/slow.sh" <<EOF
#!/usr/bin/env bash
exec strace -f -qq -o /dev/null -e trace=getdents64 -e inject=getdents64:delay_enter=150000 \\
    $(printf '%q' "$PURGIX_BIN") "\$@"
EOF
chmod +x "$WORK/slow.sh"
PURGIX_BIN=$WORK/slow.sh

STATUS="                                 Searching..."
start_purgix -- tree
wait_for "start" "Version 1.1"
keys l
wait_row "the walk runs" 20 "tree/d"
"${TMUX_CMD[@]}" resize-window -t "$SESSION" -x 60 -y 20
wait_row "smaller: what fits is drawn" 20 "tree/d"
"${TMUX_CMD[@]}" resize-window -t "$SESSION" -x 80 -y 25
wait_row "back to 80 x 25: the status line is drawn again" 25 "Searching..."
check_eq "status line in place" "$STATUS" "$(row 25)"
wait_row "the info box's right edge is back" 6 "█"
check_eq "still searching" "Now checking:" "$(cols 20 12 24)"

# Esc ends the walk: the terminate question, then the terminal given back.
keys Escape
wait_for "Esc during the walk" "Terminate Purgix ? [y/n]"
keys y
wait_exit "ended during the walk" 1

finish
