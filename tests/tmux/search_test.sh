#!/usr/bin/env bash
# A search on a real terminal: the found-game panel and its question, no and
# yes, the final results, the key that closes them reaching the menu, and the
# log kept because a search ran.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat quill.cfg
game_files() { ls "$WORK/tree/QUILL" | tr '\n' ' '; }
before=$(game_files)

start_purgix -- tree
wait_for "start" "Version 1.1"

# Search: the game is shown and the question asked in the activity box.
keys s
wait_row "game panel" 6 "Game found   : QUILL.EXE"
wait_row "description" 8 "Description  : Quillfrost Keep"
check_eq "panel labels from column 41" "Exe size     :" "$(cols 10 41 54)"
check_eq "values from column 56" "48213 Bytes" "$(cols 10 56 66)"
wait_row "question" 20 "Delete game files [y/n] ?"
check_eq "question in the activity text" "Delete game files [y/n] ?" "$(cols 20 27 51)"
check_eq "status while searching" "Searching..." "$(cols 25 34 45)"

# A key that does not answer rings the bell and the question stays.
# A key that does not answer is refused; the n after it answers.
keys z n
wait_row "results" 25 "Displaying search results"
wait_row "files checked" 6 "Files checked: 3"
wait_row "games found" 8 "Games found  : 1"
wait_row "nothing deleted" 12 "Files deleted: 0"
wait_row "search complete" 20 "Search complete !"
check_eq "files kept after no" "$before" "$(game_files)"

# The key that closes the results is the menu's first key: Down moves on.
keys Down
wait_row "Down reached the menu" 6 "* The search and clean option"
wait_row "version again" 25 "Version 1.1"
check_eq "activity box taken away" "" "$(row 20 | sed 's/ *$//')"

# Search again with Enter on Search after Up, and this time yes.
keys Up Enter
wait_row "game panel again" 6 "Game found   : QUILL.EXE"
wait_row "question again" 20 "Delete game files [y/n] ?"
keys y
wait_row "results again" 25 "Displaying search results"
wait_row "files deleted" 12 "Files deleted: 3"
wait_row "bytes deleted" 14 "Total deleted: 48213 Bytes"
check_eq "game files deleted" "" "$(game_files)"

# Any key closes the results; x and y end the program.
keys Space
wait_row "menu after the results" 25 "Version 1.1"
keys x
wait_for "terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "terminate" 1
if [ -s "$WORK/purgix.log" ]; then
    pass
    case "$(tr -d '\r' <"$WORK/purgix.log")" in
    *"Game found        : "*"QUILL.EXE"*"Files deleted     : 3"*) pass ;;
    *) fail "log entry of the deleted game" ;;
    esac
else
    fail "purgix.log kept after a search"
fi

# Search and Log: the game is reported, nothing asked, nothing deleted.
"$DBTOOL" plant "$WORK/games.manifest" "$WORK/tree2" >/dev/null
start_purgix -- tree2
wait_for "start for logging" "Version 1.1"
keys l
wait_row "log results" 25 "Displaying search results"
wait_row "log games found" 8 "Games found  : 1"
check_eq "nothing deleted by logging" "3" "$(ls "$WORK/tree2/QUILL" | wc -l | tr -d ' ')"
keys c
wait_row "clean question in the wide box" 10 "Going to clean games !  Are you sure ? [y/n]"
check_eq "wide box text from column 16" "Going to clean games !  Are you sure ? [y/n]" "$(cols 10 16 59)"
keys n
wait_gone "no cleaning" "Going to clean games"
check_eq "still nothing deleted" "3" "$(ls "$WORK/tree2/QUILL" | wc -l | tr -d ' ')"
keys l
wait_row "log results once more" 25 "Displaying search results"
keys Escape
wait_for "Esc from the results reaches the menu" "Terminate Purgix ? [y/n]"
keys n
wait_gone "no" "Terminate Purgix"
keys Escape
wait_for "terminate again" "Terminate Purgix ? [y/n]"
keys y
wait_exit "after logging" 1

finish
