#!/usr/bin/env bash
# A batch clean waits at the read-only question about one of a game's files
# while the game's later files change: the executable is replaced by a text
# file, a data file by a link to a file outside the tree, another rewritten
# in place. After the yes none of them goes and none of them is asked about
# (a question would use up an answer meant for another); each is reported
# with "Can't delete", and the log counts only what really went.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

# Which of a directory's names comes first depends on the file system (the
# order of creation, or of a hash of the name). A scratch directory of
# candidate names, made in turns, tells an executable's name that comes after
# a data file's here; the game's directory is made in the same turns.
made=()
for k in 1 2 3 4 5 6; do made+=("part$k.dat" "TOWER$k.EXE"); done
mkdir probe
for n in "${made[@]}"; do : >"probe/$n"; done
order=$(ls -U probe)
asked=$(printf '%s\n' "$order" | grep -m1 '\.dat$')
exe=$(printf '%s\n' "$order" | sed -n "/^$asked\$/,\$p" | grep -m1 '\.EXE$')
if [ -z "$exe" ]; then
    echo "SKIP: no executable name comes after a data file's in this file system"
    finish
    exit 0
fi

cat >games.manifest <<M
game: Tower Reach
exe: $exe
length: 2400
main: C1 C2 C3 C4 C5 C6
verify: D1 D2 D3 D4 D5 D6
files: part1.dat part2.dat part3.dat part4.dat part5.dat part6.dat
M
setup_games seed
planted=$(ls seed)
mkdir outside

# make_game: a fresh copy of the game in tree/G, made in the probe's turns,
# each data file with content of its own, and the asked one read-only.
make_game() {
    chmod -R u+w tree 2>/dev/null
    rm -rf tree
    mkdir -p tree/G
    for n in "${made[@]}"; do
        [ -e "seed/$planted/$n" ] || continue
        cp "seed/$planted/$n" "tree/G/$n"
        case $n in *.dat) echo "data of $n" >"tree/G/$n" ;; esac
    done
    echo "precious" >outside/target.dat
    chmod 0444 "tree/G/$asked"
}
make_game
listed=$(ls -U tree/G)
if [ "$(printf '%s\n' "$listed" | head -1)" != "$asked" ]; then
    echo "SKIP: the game's directory does not list as the probe did"
    finish
    exit 0
fi
# The asked file comes first; what changes while it is asked about comes after.
later=($(printf '%s\n' "$listed" | grep '\.dat$' | grep -vx "$asked"))

# change NAME HOW: HOW is text (another file, a text), link (to a file
# outside the tree) or rewrite (the same file, another size).
change() {
    case $2 in
    text)
        printf 'not a game\n' >new.txt
        mv new.txt "tree/G/$1"
        ;;
    link)
        rm "tree/G/$1"
        ln -s "$WORK/outside/target.dat" "tree/G/$1"
        ;;
    rewrite) printf 'rewritten by another program, longer than before\n' >"tree/G/$1" ;;
    esac
}

# round NAME FILE HOW...: a clean brought to the question about the asked
# file, where each FILE changes as HOW says; then its one answer, yes, and
# the end of its input, so that a further question would be fatal.
round() {
    local what=$1 f
    shift
    make_game
    local changed=() gone=()
    while [ $# -gt 0 ]; do
        changed+=("$1:$2")
        shift 2
    done
    for f in $(ls -U tree/G); do
        case " ${changed[*]} " in *" $f:"*) ;; *) gone+=("$f") ;; esac
    done
    local gone_size
    gone_size=$(cd tree/G && cat "${gone[@]}" | wc -c)
    rm -f keys out.txt purgix.log
    mkfifo keys
    "$PURGIX_BIN" /B /C tree <keys >out.txt 2>&1 &
    local pid=$!
    exec 7>keys
    waitfor out.txt "Are you sure" || fail "$what: no clean question"
    printf 'y' >&7
    waitfor out.txt "$asked is read only, delete" || fail "$what: no read-only question"
    local c
    for c in "${changed[@]}"; do change "${c%%:*}" "${c#*:}"; done
    printf 'y' >&7
    exec 7>&-
    local code=0
    wait "$pid" || code=$?
    local out
    out=$(cat out.txt)
    # Each changed file was to go and could not.
    local want=0
    [ ${#changed[@]} -gt 0 ] && want=2
    check_eq "$what: exit" "$want" "$code"
    check_eq "$what: one question" 1 "$(grep -c 'is read only' out.txt)"
    for c in "${changed[@]}"; do
        f=${c%%:*}
        case ${c#*:} in
        text) check_eq "$what: the text file under $f stays" "not a game" "$(cat "tree/G/$f")" ;;
        link)
            [ -L "tree/G/$f" ] && pass || fail "$what: the link $f was removed"
            check_eq "$what: the link's target" "precious" "$(cat outside/target.dat)"
            ;;
        rewrite)
            check_eq "$what: the rewritten $f stays" \
                "rewritten by another program, longer than before" "$(cat "tree/G/$f")"
            ;;
        esac
        check_has "$what: $f reported" "Can't delete $f" "$out"
    done
    for f in "${gone[@]}"; do [ -e "tree/G/$f" ] && fail "$what: $f was left" || pass; done
    check_has "$what: the log counts what went" "Files deleted     : ${#gone[@]}
Files deleted size: $gone_size Bytes" "$(cat purgix.log)"
    check_eq "$what: counted" "${#gone[@]}" "$(result "Files deleted" "$out")"
}

round "the executable replaced, a data file rewritten" "$exe" text "${later[0]}" rewrite
round "a data file swapped for a link" "${later[1]}" link
round "all of them at once" "$exe" text "${later[0]}" rewrite "${later[1]}" link

finish
