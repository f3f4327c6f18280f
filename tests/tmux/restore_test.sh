#!/usr/bin/env bash
# Every way out gives the terminal back: the ending signals (SIGQUIT, SIGUSR1,
# SIGUSR2, SIGALRM, and those a limit or the system sends: SIGXCPU, SIGVTALRM,
# SIGPROF, SIGPWR) at the full screen and at a batch question, crash signals
# sent with kill, and a stop and continue (the shell's settings while
# stopped, the program's again after). Each compares `stty -g` before and
# after and checks that the alternate screen is off. Also: what is printed
# under the full screen is read after it, and the bell goes to standard
# output.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat quill.cfg

echoes() {
    keys "typed-after-$1"
    wait_for "$1: typing echoes" "typed-after-$1"
}

# at_menu NAME: starts the full screen and waits for the menu.
at_menu() {
    start_purgix -- tree
    wait_for "$1: start" "Version 1.1"
}
# at_batch_question NAME: a batch clean waiting at its question.
at_batch_question() {
    rm -rf "$WORK/one"
    cp -r "$WORK/tree" "$WORK/one"
    start_purgix -- /B /C one
    wait_for "$1: asked" "Going to clean games"
}

# ---- Ending signals: 128 + n, terminal given back ---------------------------
for sig in QUIT USR1 USR2 ALRM XCPU VTALRM PROF PWR; do
    n=$(kill -l $sig)
    at_menu "SIG$sig at the menu"
    kill -s $sig "$(purgix_pid)"
    wait_exit "SIG$sig at the menu" $((128 + n))
    echoes "$sig-menu"

    at_batch_question "SIG$sig at a batch question"
    kill -s $sig "$(purgix_pid)"
    wait_exit "SIG$sig at a batch question" $((128 + n))
    echoes "$sig-batch"
    [ -e "$WORK/one/QUILL/QUILL.EXE" ] && pass || fail "SIG$sig at a batch question: cleaned"
done

# Ctrl-\ typed at the full screen is SIGQUIT too.
at_menu "Ctrl-\\ at the menu"
keys 'C-\'
wait_exit "Ctrl-\\ at the menu" 131

# ---- Crash signals: the default action, the terminal given back --------------
# crash_code SIG: how the shell sees the end (a sanitizer reports the faults
# itself and exits with 1).
crash_code() {
    case "$SANITIZED:$1" in 1:SEGV | 1:BUS | 1:FPE) echo 1 ;; *) echo $((128 + $(kill -l "$1"))) ;; esac
}
for sig in SEGV ABRT BUS; do
    at_menu "SIG$sig at the menu"
    kill -s $sig "$(purgix_pid)"
    wait_exit "SIG$sig at the menu" "$(crash_code $sig)"
    echoes "$sig-menu"
done
for sig in SEGV FPE; do
    at_batch_question "SIG$sig at a batch question"
    kill -s $sig "$(purgix_pid)"
    wait_exit "SIG$sig at a batch question" "$(crash_code $sig)"
    echoes "$sig-batch"
done

# ---- Ctrl-Z and fg -----------------------------------------------------------
# The pane's shell runs the program as a job, as an interactive shell does.
JOBS=1 at_menu "stop at the menu"
before=$(cat "$WORK/stty.before")
pid=$(purgix_pid)
keys C-z
wait_state "stop at the menu: stopped" "$pid" T
check_eq "stop at the menu: shell's settings while stopped" "$before" "$(pane_stty)"
check_eq "stop at the menu: alternate screen off while stopped" 0 "$(alternate_on)"
fg_purgix
wait_row "stop at the menu: drawn again" 25 "Version 1.1"
check_eq "stop at the menu: alternate screen again" 1 "$(alternate_on)"
case "$(pane_stty -a)" in *" -icanon "*" -echo "*) pass ;; *) fail "stop at the menu: program's mode not set again: $(pane_stty -a)" ;; esac
keys Down
wait_row "stop at the menu: keys work" 6 "* The search and clean option"
check_eq "stop at the menu: title drawn again" "Purgix - The Vorlank" "$(cols 1 30 49)"
keys x
wait_for "stop at the menu: terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "stop at the menu" 1

# What the shell wrote while the program was stopped stays, and the shell
# goes on below it after the program ends: the cursor is given back where
# the shell left it, not where it stood when the program began.
JOBS=1 at_menu "shell's screen kept"
pid=$(purgix_pid)
keys C-z
wait_state "shell's screen kept: stopped" "$pid" T
printf 'written-while-stopped-%s\r\n' 1 2 3 4 5 >"$(pane_tty)"
fg_purgix
wait_row "shell's screen kept: drawn again" 25 "Version 1.1"
keys x
wait_for "shell's screen kept: terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "shell's screen kept" 1
for n in 1 2 3 4 5; do
    check_eq "shell's screen kept: line $n" "written-while-stopped-$n" "$(row "$n")"
done
check_eq "shell's screen kept: the shell goes on below" "SHELL-BACK" "$(row 6)"

JOBS=1 at_batch_question "stop at a batch question"
before=$(cat "$WORK/stty.before")
pid=$(purgix_pid)
keys C-z
wait_state "stop at a batch question: stopped" "$pid" T
check_eq "stop at a batch question: shell's settings while stopped" "$before" "$(pane_stty)"
fg_purgix
deadline=$((SECONDS + WAIT_SECONDS))
while [ $SECONDS -lt $deadline ] && [ "$(pane_stty)" = "$before" ]; do sleep 0.05; done
case "$(pane_stty -a)" in *" -icanon "*" -echo "*) pass ;; *) fail "stop at a batch question: raw mode not set again" ;; esac
# One key, no Enter, answers again.
keys y
wait_exit "stop at a batch question" 0
[ -e "$WORK/one/QUILL/QUILL.EXE" ] && fail "stop at a batch question: y did not clean" || pass

# Keys typed while stopped were typed at the shell, not at a question: after
# fg, neither the full screen's clean question nor the batch one takes them.
rm -rf "$WORK/two"
cp -r "$WORK/tree" "$WORK/two"
JOBS=1 start_purgix -- /S two
wait_row "stop at the clean question: asked" 20 "Delete game files [y/n] ?"
pid=$(purgix_pid)
keys C-z
wait_state "stop at the clean question: stopped" "$pid" T
keys y y
fg_purgix
wait_row "stop at the clean question: drawn again" 20 "Delete game files [y/n] ?"
sleep 0.5
check_eq "stop at the clean question: still asked" "Delete game files [y/n] ?" "$(cols 20 27 51)"
[ -e "$WORK/two/QUILL/QUILL.EXE" ] && pass || fail "stop at the clean question: the keys typed while stopped cleaned"
keys n
wait_row "stop at the clean question: results" 25 "Displaying search results"
keys Down
wait_row "stop at the clean question: menu" 25 "Version 1.1"
keys x
wait_for "stop at the clean question: terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "stop at the clean question" 1

JOBS=1 at_batch_question "typed while stopped at a batch question"
pid=$(purgix_pid)
keys C-z
wait_state "typed while stopped at a batch question: stopped" "$pid" T
keys y
fg_purgix
sleep 1
[ -e "$WORK/one/QUILL/QUILL.EXE" ] && pass || fail "typed while stopped at a batch question: cleaned"
# n, then the menu's x and the terminate question's y.
keys n
wait_for "typed while stopped at a batch question: the menu" "Version 1.1"
keys x
wait_for "typed while stopped at a batch question: terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "typed while stopped at a batch question" 1
[ -e "$WORK/one/QUILL/QUILL.EXE" ] && pass || fail "typed while stopped at a batch question: n cleaned"

# A stop by SIGSTOP gives nothing back; the continue draws the screen again,
# and the shell's screen and cursor are given back at the end as they were.
HOLD=1 start_purgix -- tree
printf 'before-the-program-%s\r\n' 1 2 3 >"$(pane_tty)"
go
wait_for "SIGSTOP at the menu: start" "Version 1.1"
pid=$(purgix_pid)
kill -s STOP "$pid"
wait_state "SIGSTOP at the menu: stopped" "$pid" T
kill -s CONT "$pid"
keys Down
wait_row "SIGSTOP at the menu: keys work after the continue" 6 "* The search and clean option"
keys x
wait_for "SIGSTOP at the menu: terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "SIGSTOP at the menu" 1
check_eq "SIGSTOP at the menu: the shell's lines" "before-the-program-3" "$(row 3)"
check_eq "SIGSTOP at the menu: the shell goes on below them" "SHELL-BACK" "$(row 4)"

# ---- Printed under the full screen: read after it ----------------------------
# A verify file cut short ends the search with "max game number is 0" on
# standard error, while the screen is up: held, and shown after it.
mkdir -p "$WORK/cutdb"
cp "$WORK/db/"* "$WORK/cutdb/"
: >"$WORK/cutdb/verify.ovl"
ERR=/dev/tty DB=$WORK/cutdb start_purgix -- /L tree
wait_exit "max game number" 1
wait_for "max game number: message after the screen" "max game number is 0"

# ---- The bell is byte 7 on standard output, on the full screen too -----------
OUT=$WORK/screen.out start_purgix -- /S tree
wait_row "bell: question" 20 "Delete game files [y/n] ?"
keys z
sleep 0.3
check_eq "bell: byte 7 on standard output" 1 "$(tr -cd '\a' <"$WORK/screen.out" | wc -c)"
keys n
wait_row "bell: results" 25 "Displaying search results"
keys Down
wait_row "bell: menu" 25 "Version 1.1"
keys x
wait_for "bell: terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "bell" 1

finish
