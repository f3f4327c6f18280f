#!/usr/bin/env bash
# The tree changes while a batch clean waits at a question about an earlier
# directory's game, the threads reading ahead having seen the old tree:
# after the answer the walk acts on the tree as it is then, as one job does.
# An executable replaced by another file or removed is no game (the new
# file and the leftover data files stay, nothing is reported there), a game
# copied in is found and cleaned, a directory moved out of the tree is
# neither searched nor cleaned. Several rounds, since what the threads have
# read by then varies.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"
ROUNDS=${ROUNDS:-5}

setup_slate_quill seed
# The same length as the game's executable, so only its contents differ.
head -c 2300 /dev/zero | tr '\0' k >decoy

# case | what its directory holds before | the files left afterwards (in
# the directory, or where it was moved to) | whether its game is found
CASES=(
    "replaced|game|QUILL.EXE quill.dat quill.hi|no"
    "removed|game|quill.dat quill.hi|no"
    "copied|junk|junk.txt|yes"
    "moved|game|QUILL.EXE quill.dat quill.hi|no"
)

# change CASE DIR: what happens to DIR while the question waits. New files
# are made outside the tree and renamed in, so each appears whole.
change() {
    case $1 in
    replaced) cp decoy stage.exe && mv stage.exe "$2/QUILL.EXE" ;;
    removed) rm "$2/QUILL.EXE" ;;
    copied) rm -rf stage.d && cp -r seed/QUILL stage.d && mv stage.d/* "$2/" ;;
    moved) mv "$2" away/ ;;
    esac
}

files_in() { (cd "$1" 2>/dev/null && ls | sort | tr '\n' ' ' | sed 's/ $//'); }

# round JOBS CASE: one tree of two directories and one run. The one the
# walk lists first holds the game asked about, so the other comes after.
# Fails when no question came, after waiting some 10 s.
round() {
    local jobs=$1 name before left found dirs d where
    IFS='|' read -r name before left found <<<"$2"
    chmod -R u+rwx tree 2>/dev/null
    rm -rf tree away
    mkdir -p tree/q tree/r away
    mapfile -t dirs < <(ls -f tree | grep -v '^\.\.\?$')
    cp seed/SLATE/* "tree/${dirs[0]}/"
    chmod 444 "tree/${dirs[0]}/slate.dat"
    d=${dirs[1]}
    case $before in
    game) cp seed/QUILL/* "tree/$d/" ;;
    junk) echo junk >"tree/$d/junk.txt" ;;
    esac

    start_asked out.txt "$PURGIX_BIN" $(jobs_option "$jobs") /B /C tree
    answer y
    if ! waitfor out.txt "slate.dat is read only, delete"; then
        fail "$jobs jobs, $name: no question: $(cat out.txt)"
        end_asked
        return 1
    fi
    change "$name" "tree/$d"
    answer y
    end_asked

    local out what="$jobs jobs, $name"
    out=$(cat out.txt purgix.log)
    check_eq "$what: exit" 0 "$asked_code"
    check_eq "$what: the game asked about comes first" "tree/${dirs[0]}/" \
        "$(grep -m1 '^tree/' out.txt | sed 's|[^/]*$||')"
    where=tree/$d
    [ "$name" = moved ] && where=away/$d
    check_eq "$what: files left" "$left" "$(files_in "$where")"
    if [ "$found" = yes ]; then
        check_has "$what: found" "Games found         : 2" "$(cat out.txt)"
        check_has "$what: cleaned" "tree/$d/QUILL.EXE" "$out"
    else
        check_has "$what: not found" "Games found         : 1" "$(cat out.txt)"
        case "$out" in
        *"tree/$d/"*) fail "$what: reported: $(grep "tree/$d/" out.txt | tr '\n' ' ')" ;;
        *) pass ;;
        esac
    fi
    if [ "$name" = replaced ]; then
        cmp -s decoy "tree/$d/QUILL.EXE" && pass || fail "$what: the new file changed"
    fi
}

for jobs in $(jobs_settings default 16); do
    for row in "${CASES[@]}"; do
        for _ in $(seq "$ROUNDS"); do round "$jobs" "$row" || break 3; done
    done
done

finish
