#!/usr/bin/env bash
# Names that differ only in case are different files on this disk: a found
# game takes the executable that was identified and, for each listed name, at
# most one file. What is left, what is counted and what is logged follow.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'EOF'
game: Ember Quest
exe: EMBER.EXE
length: 40000
main: 11 22 33 44 55 66
verify: AA BB CC DD EE FF
files: ember.dat readme.txt ember.exe

game: Case Game
exe: Case.Exe
length: 3000
main: 41 42 43 44 45 46
verify: 51 52 53 54 55 56
files: Case.Dat NOTES.TXT case.exe
EOF
setup_games src

# dir | game's executable to copy | its name here | the other files | taken
CASES='
exe-variants|EMBER/EMBER.EXE|EMBER.EXE|ember.exe Ember.Exe Ember.exe|EMBER.EXE
lower-exe|EMBER/EMBER.EXE|ember.exe|EMBER.EXE.bak Ember.Exe|ember.exe
listed-spelling|EMBER/EMBER.EXE|EMBER.EXE|readme.txt README.TXT Readme.txt|EMBER.EXE readme.txt
two-variants|EMBER/EMBER.EXE|EMBER.EXE|README.TXT Readme.Txt EMBER.DAT|EMBER.DAT EMBER.EXE
one-variant|EMBER/EMBER.EXE|EMBER.EXE|README.TXT notes.txt|EMBER.EXE README.TXT
mixed-stored|Case/Case.Exe|CASE.EXE|Case.Dat case.dat CASE.DAT notes.txt Case.Exe.txt|CASE.EXE Case.Dat notes.txt
mixed-no-exact|Case/Case.Exe|case.exe|case.dat CASE.DAT Notes.Txt|Notes.Txt case.exe
'

make_tree() {
    rm -rf tree purgix.log
    while IFS='|' read -r dir src exe others _; do
        [ -n "$dir" ] || continue
        mkdir -p "tree/$dir"
        cp "src/$src" "tree/$dir/$exe"
        for f in $others; do printf 'x-%s' "$f" >"tree/$dir/$f"; done
    done <<<"$CASES"
    # Two copies of the executable differing only in case are two games,
    # each of which takes itself.
    mkdir -p tree/twins
    cp src/EMBER/EMBER.EXE tree/twins/EMBER.EXE
    cp src/EMBER/EMBER.EXE tree/twins/ember.exe
}

# The file names of the log entry of the game found as PATH, sorted.
logged_names() {
    tr -d '\r' <purgix.log | awk -v want="Game found        : $1" '
        $0 == want { on = 1; next }
        on && /^Game file names/ { names = 1; next }
        on && names && /^ / { for (i = 1; i <= NF; i++) print $i; next }
        on && names { exit }
        on && /^$/ { exit }' | sort | tr '\n' ' '
}
sorted_words() { printf '%s\n' $1 | sort | tr '\n' ' '; }

# A log-only search counts what each game would take.
make_tree
run out code "$PURGIX_BIN" /B /L tree
check_eq "log only: exit" 0 "$code"
want_files=2 # the twins
while IFS='|' read -r dir _ _ _ taken; do
    [ -n "$dir" ] || continue
    want_files=$((want_files + $(wc -w <<<"$taken")))
done <<<"$CASES"
check_eq "log only: games" 9 "$(result "Games found" "$out")"
check_eq "log only: game files" "$want_files" "$(result "Total games files" "$out")"
check_eq "log only: nothing deleted" 0 "$(result "Files deleted" "$out")"

# A clean: each directory loses exactly what its game takes.
make_tree
run out code "$PURGIX_BIN" /B /C /Y tree
check_eq "clean: exit" 0 "$code"
while IFS='|' read -r dir _ exe others taken; do
    [ -n "$dir" ] || continue
    left=""
    for f in $exe $others; do
        case " $taken " in *" $f "*) ;; *) left="$left $f" ;; esac
    done
    check_eq "$dir: left" "$(sorted_words "$left")" "$(cd "tree/$dir" && sorted_words "$(ls)")"
    check_eq "$dir: logged" "$(sorted_words "$taken")" "$(logged_names "tree/$dir/$exe")"
    for f in $others; do
        [ -f "tree/$dir/$f" ] || continue
        check_eq "$dir: $f untouched" "x-$f" "$(cat "tree/$dir/$f")"
    done
done <<<"$CASES"
check_eq "twins: both gone" "" "$(ls tree/twins)"
check_eq "twins: each takes itself" "EMBER.EXE " "$(logged_names tree/twins/EMBER.EXE)"
check_eq "twins: each takes itself (lower)" "ember.exe " "$(logged_names tree/twins/ember.exe)"
check_eq "clean: games" 9 "$(result "Games found" "$out")"
check_eq "clean: files deleted" "$want_files" "$(result "Files deleted" "$out")"
check_eq "clean: games files" "$want_files" "$(result "Total games files" "$out")"


# An exclude entry spelt as the disk spells the file, or in any other case of
# A to Z, protects it: the game of an excluded executable is not found, and
# an excluded data file stays.
# entries of the list | games found | left in EMBER
excl_cases=(
    "EMBER.EXE|0|EMBER.EXE ember.dat readme.txt"
    "Ember.Exe|0|EMBER.EXE ember.dat readme.txt"
    "ember.exe|0|EMBER.EXE ember.dat readme.txt"
    "EMBER.DAT README.TXT|1|ember.dat readme.txt"
)
for c in "${excl_cases[@]}"; do
    IFS='|' read -r entries found_want left_want <<<"$c"
    rm -rf xtree purgix.log
    plant_games xtree
    printf '%s\n' $entries >exclude.txt
    run out code "$PURGIX_BIN" /B /C /Y /Xexclude.txt xtree/EMBER
    check_eq "exclude $entries: exit" 0 "$code"
    check_eq "exclude $entries: games" "$found_want" "$(result "Games found" "$out")"
    check_eq "exclude $entries: left" "$left_want" "$(ls xtree/EMBER | tr '\n' ' ' | sed 's/ $//')"
done

# A name of the list spelt exactly in the directory is the game's, whatever
# it is: a variant in another case beside it is no file of the game, even
# when the exact one is no regular file (a link, a directory, a FIFO). Nor
# is a single regular variant the game's when a link beside it is another,
# nor when a second copy of the executable shares the directory.
# dir | entries beside EMBER.EXE (kind:name) | left after the clean
near_cases=(
    "link|link:ember.dat file:EMBER.DAT|EMBER.DAT ember.dat"
    "dangling|dangling:ember.dat file:Ember.Dat|Ember.Dat ember.dat"
    "subdir|dir:ember.dat file:EMBER.DAT|EMBER.DAT ember.dat"
    "fifo|fifo:ember.dat file:EMBER.DAT|EMBER.DAT ember.dat"
    "blind-link|link:Ember.Dat file:EMBER.DAT|EMBER.DAT Ember.Dat"
    "twins-blind|exe:ember.exe file:Ember.Dat file:EMBER.DAT|EMBER.DAT Ember.Dat"
)
printf 'outside\n' >outside.txt
make_near_tree() {
    rm -rf ntree purgix.log
    local c dir entries kind name
    for c in "${near_cases[@]}"; do
        IFS='|' read -r dir entries _ <<<"$c"
        mkdir -p "ntree/$dir"
        cp src/EMBER/EMBER.EXE "ntree/$dir/EMBER.EXE"
        for e in $entries; do
            kind=${e%%:*} name=${e#*:}
            case $kind in
            file) printf 'x-%s' "$name" >"ntree/$dir/$name" ;;
            exe) cp src/EMBER/EMBER.EXE "ntree/$dir/$name" ;;
            link) ln -s "$WORK/outside.txt" "ntree/$dir/$name" ;;
            dangling) ln -s nowhere "ntree/$dir/$name" ;;
            dir) mkdir "ntree/$dir/$name" ;;
            fifo) mkfifo "ntree/$dir/$name" ;;
            esac
        done
    done
}
# The names a game's log entry may give: its executable and ember.dat.
only_its_names() {
    logged_names "$1/$2" | tr ' ' '\n' | grep -v -x -e "$2" -e ember.dat -e '' | tr '\n' ' '
}
for mode in /L /C; do
    make_near_tree
    run out code "$PURGIX_BIN" /B $mode /Y ntree
    check_eq "near $mode: exit" 0 "$code"
    for c in "${near_cases[@]}"; do
        IFS='|' read -r dir entries left_want <<<"$c"
        for exe in EMBER.EXE ember.exe; do
            [ "$exe" = EMBER.EXE ] || [[ "$entries" == *exe:* ]] || continue
            check_eq "near $mode $dir: $exe takes no variant" "" "$(only_its_names "ntree/$dir" $exe)"
        done
        [ "$mode" = /C ] || continue
        check_eq "near $dir: left" "$(sorted_words "$left_want")" "$(cd "ntree/$dir" && sorted_words "$(ls)")"
        for f in EMBER.DAT Ember.Dat; do
            [ -f "ntree/$dir/$f" ] && [ ! -L "ntree/$dir/$f" ] || continue
            check_eq "near $dir: $f untouched" "x-$f" "$(cat "ntree/$dir/$f")"
        done
    done
    check_eq "near $mode: outside" "outside" "$(cat outside.txt)"
done

finish
