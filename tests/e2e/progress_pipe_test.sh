#!/usr/bin/env bash
# The progress line is for a terminal only (tests/tmux/progress_test.sh):
# never in a pipe or a file, where standard error stays empty.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'EOF2'
game: Ember Quest
exe: EMBER.EXE
length: 40000
main: 11 22 33 44 55 66
verify: AA BB CC DD EE FF
files: ember.dat
EOF2
setup_games tree
for d in $(seq 1 30); do mkdir -p tree/d$d && for f in $(seq 1 20); do : >tree/d$d/f$f; done; done

# Standard error a pipe, then a file.
err=$("$PURGIX_BIN" /B /L tree 2>&1 >/dev/null </dev/null | cat)
check_eq "pipe: nothing on standard error" "" "$err"
"$PURGIX_BIN" /B /L tree >out.txt 2>err.txt </dev/null
check_eq "file: nothing on standard error" "" "$(cat err.txt)"
case "$(cat out.txt)" in *$'\r'* | *"directories, "*) fail "file: progress on standard output" ;; *) pass ;; esac

finish
