#!/usr/bin/env bash
# Two games in one directory, on the full screen. While a question about the
# first one is up (Search's question, or a clean's read-only question) the
# user changes the directory: the exact spelling of a name on the second
# game's list appears beside the case variant that was its only match, and
# a listed name that was missing appears. The second game takes the
# directory as it is when it is handled: the exact spelling and the new
# file, never the variant. With the helpers and with one job.
source "$(dirname "$0")/lib.sh" "$1"

cat >"$WORK/games.manifest" <<M
game: Quillfrost Keep
exe: QUILL.EXE
length: 48213
main: 3C 91 0E 7A 22 B4
verify: 5D 17 C0 88 41 E9
files: qdata.dat qextra.dat qro.dat

game: Ember Quest
exe: EMBER.EXE
length: 4000
main: 11 22 33 44 55 66
verify: AA BB CC DD EE FF
files: edata.dat eextra.dat ero.dat
M
mkdir -p "$WORK/db"
"$DBTOOL" build "$WORK/games.manifest" "$WORK/db" >/dev/null || { echo "FAIL: database" >&2; exit 1; }
"$DBTOOL" plant "$WORK/games.manifest" "$WORK/seed" >/dev/null || { echo "FAIL: plant" >&2; exit 1; }

files_in() { (cd "$1" && ls | sort | tr '\n' ' ' | sed 's/ $//'); }

for jobs in default 1; do
    for how in search clean; do
        args=(tree)
        [ "$jobs" = 1 ] && args=(--jobs 1 tree)
        at="$how, jobs $jobs"
        rm -rf "$WORK/tree" "$WORK/purgix.log"
        mkdir -p "$WORK/tree/G"
        cp "$WORK/seed/QUILL/QUILL.EXE" "$WORK/seed/EMBER/EMBER.EXE" "$WORK/tree/G/"
        for g in Q E; do
            echo "$g" >"$WORK/tree/G/${g}DATA.DAT"
            echo r >"$WORK/tree/G/$(printf '%s' "$g" | tr 'QE' 'qe')ro.dat"
        done
        chmod 444 "$WORK/tree/G/"*ro.dat
        start_purgix -- "${args[@]}"
        wait_for "$at: start" "Version 1.1"
        # The listing order decides which game comes first.
        if [ "$how" = search ]; then
            keys s
            wait_row "$at: first question" 20 "Delete game files [y/n] ?"
            first=$(row 6 | grep -o 'Game found   : [A-Z]' | tail -c 2)
        else
            keys c
            wait_row "$at: clean question" 10 "Going to clean games"
            keys y
            wait_for "$at: first read-only question" "ro.dat is read only, delete ? [y/n]"
            first=$(screen_text | grep -o '[qe]ro.dat is read only' | cut -c1 | tr 'qe' 'QE')
        fi
        case "$first" in
        Q) second=EMBER ;;
        E) second=QUILL ;;
        *)
            fail "$at: no first game seen"
            continue
            ;;
        esac
        upper=${second:0:1}
        low=$(printf '%s' "$upper" | tr 'QE' 'qe')
        echo user >"$WORK/tree/G/.new"
        mv "$WORK/tree/G/.new" "$WORK/tree/G/${low}data.dat"
        echo extra >"$WORK/tree/G/.new"
        mv "$WORK/tree/G/.new" "$WORK/tree/G/${low}extra.dat"
        if [ "$how" = search ]; then
            keys n
            wait_row "$at: second game" 6 "Game found   : $second.EXE"
            wait_row "$at: second question" 20 "Delete game files [y/n] ?"
            # The executable, the exact spelling (5 bytes), the new file (6), the read-only one (2).
            size=$(stat -c %s "$WORK/tree/G/$second.EXE")
            wait_row "$at: second game's size" 14 "Total size   : $((size + 13)) Bytes"
            keys y
            # The first game's files stay, answered no.
            kept="${upper}DATA.DAT ${first}DATA.DAT $(printf '%s' "$first" | tr 'QE' 'qe')ro.dat"
            kept="$kept $([ "$first" = Q ] && echo QUILL || echo EMBER).EXE"
        else
            keys y
            kept="${upper}DATA.DAT"
        fi
        wait_for "$at: second read-only question" "${low}ro.dat is read only, delete ? [y/n]"
        keys y
        wait_row "$at: results" 25 "Displaying search results"
        check_eq "$at: the variant stays, the exact spelling and the new file go" \
            "$(printf '%s\n' $kept | sort | tr '\n' ' ' | sed 's/ $//')" "$(files_in "$WORK/tree/G")"
        entry=$(sed -n "/^Game found .*G\/$second.EXE/,/^Files deleted size/p" "$WORK/purgix.log")
        for text in "${low}data.dat" "${low}extra.dat" "Files deleted     : 4"; do
            case "$entry" in *"$text"*) pass ;; *) fail "$at: the log entry lacks [$text]" ;; esac
        done
        case "$entry" in *"${upper}DATA.DAT"*) fail "$at: the log names the variant" ;; *) pass ;; esac
        keys Space
        wait_row "$at: menu" 25 "Version 1.1"
        keys x
        wait_for "$at: terminate" "Terminate Purgix ? [y/n]"
        keys y
        wait_exit "$at: end" 1
    done
done

finish
