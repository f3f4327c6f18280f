#!/usr/bin/env bash
# The main screen on a real terminal: the layout, the highlight moved with the
# arrows, the terminate question, and the terminal given back at the end.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat quill.cfg

start_purgix -- tree
wait_for "start" "Version 1.1" || { finish; exit 1; }

# The whole screen as it first appears.
expected=$(cat <<'S'
                             Purgix - The Vorlank



     Search                  ▄                                             ▄
     ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀          * The search option scans          █
     Search and Clean        ▄            the current drive for games.     █
     ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀                                             █
     Search and Log          ▄          * If a game is found, you have     █
     ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀            the option to clean all the      █
     Set Log File            ▄            game files or continue without   █
     ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀            cleaning.                        █
     Select Search Path      ▄                                             █
     ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀                                             █
     EXit                    ▄                                             █
     ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀          ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀








                                  Version 1.1
S
)
check_eq "main screen" "$expected" "$(screen_text)"

# Colours: the highlighted button black on green with its red letter, the
# others on cyan; the title and the info box on blue.
colours=$(screen_colours)
case "$(sed -n 5p <<<"$colours")" in *"42m "*"31mS"*) pass ;; *) fail "Search highlighted in green" ;; esac
case "$(sed -n 7p <<<"$colours")" in *"46m Search and "*"31mC"*) pass ;; *) fail "Clean button on cyan" ;; esac
case "$(sed -n 1p <<<"$colours")" in *"44m"*) pass ;; *) fail "title on blue" ;; esac
check_eq "cursor hidden" "0" "$("${TMUX_CMD[@]}" display -p -t "$SESSION" '#{cursor_flag}')"

# Moving: each arrow shows the help of the button it reaches.
keys Down
wait_row "Down" 6 "* The search and clean option"
case "$(screen_colours | sed -n 7p)" in *"42m "*) pass ;; *) fail "Clean highlighted after Down" ;; esac
case "$(screen_colours | sed -n 5p)" in *"46m "*) pass ;; *) fail "Search back on cyan" ;; esac
keys Up Up
wait_row "Up past the top wraps to EXit" 6 "* This option quits the program"
wait_row "EXit help, second line" 7 "  and exits to DOS"
keys Down
wait_row "Down past the bottom wraps to Search" 6 "* The search option scans"
keys End
wait_row "End" 6 "* This option quits the program"
keys Home
wait_row "Home" 6 "* The search option scans"
keys PageDown
wait_row "PgDn" 6 "* This option quits the program"
keys PageUp
wait_row "PgUp" 6 "* The search option scans"
keys Down Down Down
wait_row "to Set Log File" 12 "* The default name is: purgix.log"

# A key the menu does not know changes nothing: the Down after it goes on
# from Set Log File.
keys g Down
wait_row "unknown key, then Down" 6 "* The select search path option"
keys Up
wait_row "back on Set Log File" 7 "  you specify a log file name."
check_eq "help line in the box" "   you specify a log file name.     " "$(cols 7 40 75)"

# The terminate question, answered no, then yes.
keys x
wait_row "terminate question" 10 "Terminate Purgix ? [y/n]"
check_eq "question centred in the narrow box" "       Terminate Purgix ? [y/n]       " "$(cols 10 20 57)"
keys n
wait_gone "no closes the question" "Terminate Purgix"
wait_row "menu again on EXit" 6 "* This option quits the program"
check_eq "screen restored under the box" "     Search and Log          ▄                                             █" "$(row 9)"
keys Escape
wait_for "Esc asks too" "Terminate Purgix ? [y/n]"
keys y
wait_exit "terminate" 1
check_eq "nothing on stderr" "" "$(cat "$WORK/stderr.txt")"
case "$(screen_text)" in *Vorlank*) fail "full screen left behind" ;; *) pass ;; esac
[ -e "$WORK/purgix.log" ] && fail "purgix.log kept though no search ran" || pass

# Yesterday's log is no log of this run's: left at once through EXit, the
# program leaves it as it was.
printf 'yesterday\n' >"$WORK/purgix.log"
start_purgix -- tree
wait_for "start again" "Version 1.1" && keys x
wait_for "terminate again" "Terminate Purgix ? [y/n]" && keys y
wait_exit "terminate again" 1
check_eq "yesterday's log kept" "yesterday" "$(cat "$WORK/purgix.log")"

finish
