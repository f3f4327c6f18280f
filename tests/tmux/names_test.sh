#!/usr/bin/env bash
# Names from the disk on a real terminal: UTF-8 shown one cell a character
# (é as itself, not as two code page 437 glyphs), a character without a glyph
# and a control byte as '?', a long path shortened by characters, and a long
# read-only name shortened in its middle so that the question's "[y/n]"
# stays in sight.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat
dir="$WORK/tree/Jeu été"
name="Jeu été – la très longue aventure de Quillfrost, édition complète.EXE"
mv "$WORK/tree/QUILL" "$dir"
mv "$dir/QUILL.EXE" "$dir/$name"
chmod 0444 "$dir/$name"

start_purgix -- tree
wait_for "start" "Version 1.1"
keys s

# The panel's field holds 19 characters of the name; '–' has no glyph.
wait_row "game panel" 6 "Game found   : Jeu été ? la très l"
check_eq "name from column 56, by characters" "Jeu été ? la très l " "$(cols 6 56 75)"
case "$(screen_text)" in *"├"*) fail "mojibake on the screen" ;; *) pass ;; esac
wait_row "description" 8 "Description  : Quillfrost Keep"
wait_row "question" 20 "Delete game files [y/n] ?"
keys y

# The read-only question: the name keeps both ends, the question its end.
question="Jeu été – la... complète.EXE is read only, delete ? [y/n]"
question=${question//–/?}
wait_row "read-only question" 10 "is read only, delete ? [y/n]"
check_eq "the whole question in the wide box" "$question" "$(cols 10 10 66)"
check_eq "nothing past the box's text column" "" "$(cols 10 67 67 | tr -d ' ')"

# Beside it, the file being deleted: "/..." and the path's last 44
# characters, counted as characters, in 48 cells.
path="$dir/$name"
check_eq "path label" "Deleting:" "$(cols 20 16 24)"
shown="/...${path: -44}"
check_eq "path shortened by characters" "${shown//–/?}" "$(cols 20 27 74)"

keys n
wait_row "results" 25 "Displaying search results"
[ -e "$dir/$name" ] && pass || fail "the read-only file kept after n"
[ -e "$dir/quill.dat" ] && fail "quill.dat not deleted" || pass

keys Space
wait_row "menu" 25 "Version 1.1"
keys x
wait_for "terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "terminate" 1

# A name holding control bytes: each is '?', nothing moves, the title stays.
chmod -R u+w "$WORK/tree"
rm -rf "$WORK/tree"
make_tree quill.dat
esc_dir="$WORK/tree/QUILL"
mv "$esc_dir/QUILL.EXE" "$esc_dir/A"$'\e'"]0;pwn"$'\a'"B"$'\r'"C"$'\n'"D.EXE"
start_purgix -- tree
wait_for "start again" "Version 1.1"
keys s
wait_row "control bytes as '?'" 6 "Game found   : A?]0;pwn?B?C?D.EXE"
check_eq "row 7 untouched" "" "$(cols 7 56 75 | tr -d ' ')"
check_eq "pane title kept" "" "$("${TMUX_CMD[@]}" display -p -t "$SESSION" '#{pane_title}' | grep pwn)"
keys n
wait_row "results again" 25 "Displaying search results"
keys Space x y
wait_exit "terminate again" 1

finish
