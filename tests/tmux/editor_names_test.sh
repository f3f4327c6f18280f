#!/usr/bin/env bash
# The line editor with a UTF-8 search path on a real terminal: "é" typed and
# offered as one cell, removed whole by Backspace and Del, and the path typed
# reaching the directory of that name.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat
mv "$WORK/tree" "$WORK/Jeu été"
mkdir -p "$WORK/other"
cursor() { "${TMUX_CMD[@]}" display -p -t "$SESSION" '#{cursor_flag} #{cursor_x} #{cursor_y}'; }
# wait_cursor NAME "FLAG X Y": until the cursor stands there (moves repaint nothing).
wait_cursor() {
    local deadline=$((SECONDS + WAIT_SECONDS))
    while [ $SECONDS -lt $deadline ]; do
        [ "$(cursor)" == "$2" ] && { pass; return 0; }
        sleep 0.05
    done
    fail "$1: cursor at [$(cursor)], not [$2]"
}

start_purgix -- other
wait_for "start" "Version 1.1"

# Typed: the keys' characters go into the path as UTF-8.
keys p
wait_row "path offered" 20 "Enter search path:  other"
keys J e u Space é t é
wait_row "typed path" 20 "Enter search path:  Jeu été"
check_eq "seven characters in seven cells" "Jeu été  " "$(cols 20 27 35)"
check_eq "cursor behind the seventh" "1 33 19" "$(cursor)"
keys Enter
wait_gone "the directory of that name found" "Enter search path:"
case "$(screen_text)" in *"Can't find search path"*) fail "typed path refused" ;; *) pass ;; esac

# Offered: one cell a character, no code page 437 pairs.
keys p
wait_row "path offered" 20 "Enter search path:  Jeu été"
check_eq "default as seven cells" "Jeu été  " "$(cols 20 27 35)"
check_eq "cursor behind the default" "1 33 19" "$(cursor)"
case "$(row 20)" in *"├"* | *"⌐"*) fail "mojibake in the editor" ;; *) pass ;; esac

# Backspace removes the last "é" whole, then the "t".
keys BSpace
wait_row "first Backspace" 20 "Enter search path:  Jeu ét "
check_eq "cursor one cell back" "1 32 19" "$(cursor)"
keys BSpace
wait_row "second Backspace" 20 "Enter search path:  Jeu é "
check_eq "cursor behind the first é" "1 31 19" "$(cursor)"
keys BSpace
wait_row "third Backspace" 20 "Enter search path:  Jeu  "
check_eq "cursor after the blank" "1 30 19" "$(cursor)"
keys é t é Enter
wait_gone "typed again and accepted" "Enter search path:"

# Right steps over "é" whole, Del removes it whole.
keys p
wait_row "offered again" 20 "Enter search path:  Jeu été"
keys Home Right Right Right Right
wait_cursor "Right by characters" "1 30 19"
keys Delete
wait_row "Del" 20 "Enter search path:  Jeu té "
keys Escape
wait_gone "Esc" "Enter search path:"

# Pasted bytes arrive in one burst: a stray byte, a sequence cut short, an
# overlong form and a character without a glyph each go alone, and every key
# behind them is still typed (the Enter too).
paste_bytes() {
    printf "$1" >"$WORK/paste"
    "${TMUX_CMD[@]}" load-buffer -b pasted "$WORK/paste"
    "${TMUX_CMD[@]}" paste-buffer -b pasted -t "$SESSION"
}
keys p
wait_row "offered before the paste" 20 "Enter search path:  Jeu été"
paste_bytes 'o\xfft\xc3h\xe0\x80e\xe2\x80\x93r\xc3\xa9'
wait_row "every key behind the stray bytes" 20 "Enter search path:  otheré "
keys Escape
wait_gone "the pasted path given up" "Enter search path:"
keys p
wait_row "offered before the second paste" 20 "Enter search path:  Jeu été"
paste_bytes 'J\xffeu \xc3\xa9t\xc3\xa9\r'
wait_gone "the Enter behind them" "Enter search path:"
case "$(screen_text)" in *"Can't find search path"*) fail "pasted path refused" ;; *) pass ;; esac

# The path reaches the disk: the game in it is found.
keys l
wait_row "results" 25 "Displaying search results"
wait_row "game found in Jeu été" 8 "Games found  : 1"
keys Space
wait_row "menu" 25 "Version 1.1"
keys x
wait_for "terminate" "Terminate Purgix ? [y/n]"
keys y
wait_exit "terminate" 1

finish
