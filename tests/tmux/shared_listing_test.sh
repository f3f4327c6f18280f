#!/usr/bin/env bash
# Two games in one directory, on the full screen. While the first one's
# question is up the user changes the directory: the exact spelling of a
# name on the second game's list appears beside the case variant that was
# its only match, and a listed name that was missing appears. The second
# game takes the directory as it is when it is handled: the exact spelling
# and the new file, never the variant. With the helpers and with one job.
source "$(dirname "$0")/lib.sh" "$1"

cat >"$WORK/games.manifest" <<M
game: Quillfrost Keep
exe: QUILL.EXE
length: 48213
main: 3C 91 0E 7A 22 B4
verify: 5D 17 C0 88 41 E9
files: qdata.dat qextra.dat

game: Ember Quest
exe: EMBER.EXE
length: 4000
main: 11 22 33 44 55 66
verify: AA BB CC DD EE FF
files: edata.dat eextra.dat
M
mkdir -p "$WORK/db"
"$DBTOOL" build "$WORK/games.manifest" "$WORK/db" >/dev/null || { echo "FAIL: database" >&2; exit 1; }
"$DBTOOL" plant "$WORK/games.manifest" "$WORK/seed" >/dev/null || { echo "FAIL: plant" >&2; exit 1; }

files_in() { (cd "$1" && ls | sort | tr '\n' ' ' | sed 's/ $//'); }

for jobs in default 1; do
    args=(tree)
    [ "$jobs" = 1 ] && args=(--jobs 1 tree)
    rm -rf "$WORK/tree"
    mkdir -p "$WORK/tree/G"
    cp "$WORK/seed/QUILL/QUILL.EXE" "$WORK/seed/EMBER/EMBER.EXE" "$WORK/tree/G/"
    echo q >"$WORK/tree/G/QDATA.DAT"
    echo e >"$WORK/tree/G/EDATA.DAT"
    start_purgix -- "${args[@]}"
    wait_for "$jobs: start" "Version 1.1"
    keys s
    wait_row "$jobs: first question" 20 "Delete game files [y/n] ?"
    # The listing order decides which game comes first.
    first=$(row 6 | grep -o 'Game found   : [A-Z]*' | awk '{print $4}')
    case "$first" in
    QUILL) second=EMBER ;;
    EMBER) second=QUILL ;;
    *)
        fail "$jobs: no game on the panel"
        continue
        ;;
    esac
    upper=${second:0:1}
    low=$(printf '%s' "$upper" | tr 'A-Z' 'a-z')
    echo user >"$WORK/tree/G/.new"
    mv "$WORK/tree/G/.new" "$WORK/tree/G/${low}data.dat"
    echo extra >"$WORK/tree/G/.new"
    mv "$WORK/tree/G/.new" "$WORK/tree/G/${low}extra.dat"
    keys n
    wait_row "$jobs: second game" 6 "Game found   : $second.EXE"
    wait_row "$jobs: second question" 20 "Delete game files [y/n] ?"
    # The executable (its size), the exact spelling (5 bytes) and the new file (6).
    size=$(stat -c %s "$WORK/tree/G/$second.EXE")
    wait_row "$jobs: second game's size" 14 "Total size   : $((size + 11)) Bytes"
    keys y
    wait_row "$jobs: results" 25 "Displaying search results"
    wait_row "$jobs: three deleted" 12 "Files deleted: 3"
    kept="${upper}DATA.DAT $(printf '%s' "${first:0:1}")DATA.DAT $first.EXE"
    check_eq "$jobs: the variant stays, the exact spelling and the new file go" \
        "$(printf '%s\n' $kept | sort | tr '\n' ' ' | sed 's/ $//')" "$(files_in "$WORK/tree/G")"
    entry=$(sed -n "/^Game found .*G\/$second.EXE/,/^Files deleted size/p" "$WORK/purgix.log")
    for text in "${low}data.dat" "${low}extra.dat" "Files deleted     : 3"; do
        case "$entry" in *"$text"*) pass ;; *) fail "$jobs: the log entry lacks [$text]" ;; esac
    done
    case "$entry" in *"${upper}DATA.DAT"*) fail "$jobs: the log names the variant" ;; *) pass ;; esac
    keys Space
    wait_row "$jobs: menu" 25 "Version 1.1"
    keys x
    wait_for "$jobs: terminate" "Terminate Purgix ? [y/n]"
    keys y
    wait_exit "$jobs: end" 1
    rm -f "$WORK/purgix.log"
done

finish
