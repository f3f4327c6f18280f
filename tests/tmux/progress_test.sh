#!/usr/bin/env bash
# The progress line of a batch run: drawn on a terminal's standard error
# while the walk goes on, and gone from the screen when the run ends; none
# with --quiet. Every byte the pane receives is kept, so a line that was
# drawn and erased again is still seen.
source "$(dirname "$0")/lib.sh" "$1"
command -v python3 >/dev/null || { echo "SKIP: needs python3 to measure columns"; exit 77; }

make_tree quill.dat
# Enough entries for the console's clock to come round several times.
for d in $(seq 1 60); do
    mkdir -p "$WORK/tree/d$d"
    for f in $(seq 1 20); do : >"$WORK/tree/d$d/f$f.txt"; done
done

# run_batch NAME ARGS...: the program with standard output to a file and
# standard error on the pane; the pane's bytes land in $WORK/NAME.raw.
run_batch() {
    local name=$1
    shift
    rm -f "$WORK/go" "$WORK/exit.code"
    {
        echo '#!/usr/bin/env bash'
        echo "cd '$WORK'"
        echo 'while [ ! -e go ]; do sleep 0.02; done'
        printf 'PURGIX=%q %q ' "$WORK/db" "$PURGIX_BIN"
        printf '%q ' "$@"
        echo '>out.txt'
        echo 'echo $? >exit.code'
        echo 'echo SHELL-BACK'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    chmod +x "$WORK/run.sh"
    local previous=$SESSION
    starts=$((starts + 1))
    SESSION=purgix$starts
    "${TMUX_CMD[@]}" new-session -d -s "$SESSION" -x 80 -y 25 "env LC_ALL=C.UTF-8 TERM=screen $WORK/run.sh"
    [ "$starts" -gt 1 ] && "${TMUX_CMD[@]}" kill-session -t "$previous" >/dev/null 2>&1
    "${TMUX_CMD[@]}" pipe-pane -o -t "$SESSION" "cat >>'$WORK/$name.raw'"
    touch "$WORK/go"
    wait_for "$name: ends" "SHELL-BACK"
}

run_batch shown /B /L tree
check_eq "shown: exit" 0 "$(cat "$WORK/exit.code")"
raw=$(tr '\r' '\n' <"$WORK/shown.raw")
case "$raw" in
*" directories, "*" files checked, "*" games found"*) pass ;;
*) fail "shown: the progress line never reached the terminal" ;;
esac
case "$raw" in
*"directories, "*"  tree/d"*) pass ;;
*) fail "shown: no current directory on the line" ;;
esac
# Never wider than the pane: the last column stays free.
long=$(printf '%s\n' "$raw" | awk 'length($0) > 79' | grep -c "files checked")
check_eq "shown: fits the width" 0 "$long"
case "$(screen_text)" in
*"directories, "*) fail "shown: the line is still on the screen at the end" ;;
*) pass ;;
esac
check_eq "shown: results on standard output" 1 "$(grep -c 'Games found         : 1' "$WORK/out.txt")"
case "$(cat "$WORK/out.txt")" in
*"directories, "*) fail "shown: progress on standard output" ;;
*) pass ;;
esac

# Directories named in wide characters (two columns each): the line is
# measured in columns, so it never wraps, and its erase leaves nothing.
wide=$(printf '漢字%.0s' $(seq 1 30))
# A tree of its own, so the line's first drawing is made in one of them.
for d in $(seq 1 300); do
    mkdir -p "$WORK/wide-tree/$wide/$d"
    touch "$WORK/wide-tree/$wide/$d"/f{1..100}.txt
done
run_batch wide /B /L --jobs 1 wide-tree
check_eq "wide: exit" 0 "$(cat "$WORK/exit.code")"
# The widest line drawn, in columns, from the bytes the pane received.
widest=$(tr '\r' '\n' <"$WORK/wide.raw" | LC_ALL=C.UTF-8 python3 -c '
import sys, unicodedata
w = 0
for line in sys.stdin.read().split("\n"):
    if "files checked" in line:
        w = max(w, sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line))
print(w)')
[ "$widest" -gt 0 ] && [ "$widest" -le 79 ] && pass || fail "wide: a line of $widest columns"
grep -q "漢" <(tr '\r' '\n' <"$WORK/wide.raw") && pass || {
    fail "wide: the directory was never shown"
    tr '\r' '\n' <"$WORK/wide.raw" | grep "files checked" | head -5 >&2
}
case "$(screen_text)" in
*"directories, "* | *"漢"*) fail "wide: the line, or part of it, is still on the screen" ;;
*) pass ;;
esac

run_batch quiet /B /L --quiet tree
case "$(cat "$WORK/quiet.raw")" in
*"directories, "*) fail "quiet: a progress line was drawn" ;;
*) pass ;;
esac

finish
