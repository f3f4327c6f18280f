#!/usr/bin/env bash
# The line editor on a real terminal: a new search path and a new log file
# typed in the activity box, a bad path refused, Esc giving up.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat
mkdir -p "$WORK/other" "$WORK/otherx"
cursor() { "${TMUX_CMD[@]}" display -p -t "$SESSION" '#{cursor_flag} #{cursor_x} #{cursor_y}'; }

start_purgix -- tree
wait_for "start" "Version 1.1"

# P: the current path offered in the activity box, the cursor behind it.
keys p
wait_row "path label" 20 "Enter search path:  tree"
wait_row "status" 25 "Select search path"
check_eq "label ends in column 24" "Enter search path:" "$(cols 20 7 24)"
check_eq "default begins in column 27" "tree" "$(cols 20 27 30)"
check_eq "cursor shown behind the default" "1 30 19" "$(cursor)"
case "$(screen_colours | sed -n 20p)" in *"34m"*"47mtree"*) pass ;; *) fail "default highlighted" ;; esac

# A path that does not exist is refused and the editing starts again.
keys n o w h e r e Enter
wait_row "refused" 10 "Can't find search path !"
check_eq "cursor hidden under the message" "0" "$(cursor | cut -d' ' -f1)"
keys Space
wait_gone "message closed" "Can't find search path"
wait_row "asked again from the old path" 20 "Enter search path:  tree"

# Editing keys: Home, overwrite, End, Backspace, then Enter.
keys End BSpace BSpace BSpace BSpace
keys o t h e r Enter
wait_gone "accepted" "Enter search path:"
wait_row "menu back" 25 "Version 1.1"
check_eq "activity box taken away" "" "$(row 20 | sed 's/ *$//')"
check_eq "cursor hidden again" "0" "$(cursor | cut -d' ' -f1)"

# The new path is the next default; Esc keeps it unchanged.
keys p
wait_row "new path offered" 20 "Enter search path:  other"
keys F1 x Enter
wait_gone "F1 keeps the default, x goes behind it" "Enter search path:"
keys p
wait_row "extended path" 20 "Enter search path:  otherx"
keys Home Delete
wait_row "Del at the first character" 20 "Enter search path:  therx "
keys Escape
wait_gone "Esc gives up" "Enter search path:"
keys p
wait_row "still the path before the Esc" 20 "Enter search path:  otherx"
keys Escape
wait_gone "Esc again" "Enter search path:"

# F: a new log file name.
keys f
wait_row "log label" 20 "Enter file name:  purgix.log"
wait_row "log status" 25 "Select log file"
keys n e w . l o g Enter
wait_gone "log accepted" "Enter file name:"
[ -e "$WORK/new.log" ] && pass || fail "new.log created"
keys f
wait_row "new name offered" 20 "Enter file name:  new.log"
keys Escape
wait_gone "log Esc" "Enter file name:"

# The open log's name in other letter case is another file on this host: a
# new log, and the old one keeps what the search wrote to it.
keys l
wait_for "search and log" "Displaying search results"
keys Space
wait_gone "results closed" "Displaying search results"
keys f
wait_row "name offered again" 20 "Enter file name:  new.log"
keys N E W . L O G Enter
wait_gone "other case accepted" "Enter file name:"
[ -e "$WORK/NEW.LOG" ] && pass || fail "NEW.LOG created"
grep -q "PURGIX log file." "$WORK/new.log" && pass || fail "new.log lost what the search wrote"

keys x
wait_for "terminate" "Terminate Purgix ? [y/n]"
keys Y
wait_exit "terminate" 1
[ -e "$WORK/NEW.LOG" ] && fail "empty NEW.LOG kept" || pass
[ -e "$WORK/new.log" ] && pass || fail "the written new.log removed"

# The JSON report's name, under its own name or another, is no log: it is
# refused as any file that cannot be opened, and the report stays whole.
start_purgix -- --json report.json tree
wait_for "with a report" "Version 1.1"
ln "$WORK/report.json" "$WORK/report.link"
refused_as_log report.json ./report.json report.link
keys l
wait_for "report: search and log" "Displaying search results"
keys Space
keys x
wait_for "report: terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "report: terminate" 1
check_eq "the report is JSON Lines alone, from its header on" "header game summary" \
    "$(python3 -c '
import json, sys
print(" ".join(json.loads(l)["type"] for l in open(sys.argv[1])))' "$WORK/report.json" 2>&1)"
grep -q "PURGIX log file." "$WORK/purgix.log" && pass || fail "the search went to another log"

# A log name longer than the field, looked at with Home and taken unchanged,
# stays that name: its first 48 characters name another file, whose
# content must survive the search.
cut=$(printf 'c%.0s' {1..48})
long="${cut}rest.log"
echo "keep me" >"$WORK/$cut"
start_purgix -- "/F$long" tree
wait_for "long log name" "Version 1.1"
keys f
wait_row "long log: cut form offered" 20 "Enter file name:  $cut"
keys Home End Left Enter
wait_gone "long log: taken" "Enter file name:"
keys l
wait_for "long log: search and log" "Displaying search results"
keys Space
keys x
wait_for "long log: terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "long log: terminate" 1
check_eq "the file named by the cut form is untouched" "keep me" "$(cat "$WORK/$cut")"
grep -q "PURGIX log file." "$WORK/$long" && pass || fail "the search did not go to the long log"

finish
