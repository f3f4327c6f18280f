#!/usr/bin/env bash
# Sizes past 2 and 4 GiB: sparse multi-gigabyte files give exact sums in each
# game's log entry, the final block and the console, never wrapped ones.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'EOF2'
game: Ember Quest
exe: EMBER.EXE
length: 40000
main: 11 22 33 44 55 66
verify: AA BB CC DD EE FF
files: ember.dat readme.txt
EOF2
setup_games src

# Three copies of the game, their data files made sparse at 3 GB, 3 GiB and
# 5 GiB: each game's total passes 2 GiB, two pass 4 GiB, the run's pass 8.
SIZES=(3000000000 3221225472 5368709120)
make_tree() {
    rm -rf tree purgix.log
    for i in 0 1 2; do
        mkdir -p "tree/g$i"
        cp src/EMBER/EMBER.EXE src/EMBER/readme.txt "tree/g$i/"
        if ! truncate -s "${SIZES[$i]}" "tree/g$i/ember.dat" 2>/dev/null; then
            skip "no sparse files of ${SIZES[$i]} bytes here"
        fi
    done
}

readme=$(stat -c %s src/EMBER/readme.txt)
total=0
game_total() { echo $((40000 + readme + SIZES[$1])); }
for i in 0 1 2; do total=$((total + $(game_total $i))); done
log() { tr -d '\r' <purgix.log; }

for mode in /L /C; do
    make_tree
    run out code "$PURGIX_BIN" /B $mode /Y tree
    check_eq "$mode: exit" 0 "$code"
    deleted=0
    [ $mode = /C ] && deleted=$total
    for i in 0 1 2; do
        entry=$(log | grep -A6 "^Game found        : tree/g$i/EMBER.EXE$")
        check_has "$mode g$i: entry total" "Total game size   : $(game_total $i) Bytes" "$entry"
        if [ $mode = /C ]; then
            check_has "$mode g$i: entry deleted" \
                "Files deleted size: $(game_total $i) Bytes" "$(log | grep -A12 "tree/g$i/EMBER.EXE$")"
        fi
    done
    check_has "$mode: final block" "Games found           : 3
Total games size      : $total Bytes
Total games files     : 9
Games deleted         : $([ $mode = /C ] && echo 3 || echo 0)
Files deleted         : $([ $mode = /C ] && echo 9 || echo 0)
Total bytes deleted   : $deleted" "$(log)"
    check_has "$mode: console" "Games found         : 3
Total games size    : $total Bytes
Total games files   : 9" "$out"
    check_eq "$mode: console bytes deleted" "$deleted" "$(result "Total bytes deleted" "$out")"
    if [ $mode = /C ]; then
        check_eq "/C: all gone" "" "$(find tree -type f)"
    else
        check_eq "/L: sizes kept" "${SIZES[2]}" "$(stat -c %s tree/g2/ember.dat)"
    fi
done

finish
