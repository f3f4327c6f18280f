#!/usr/bin/env bash
# Few descriptors: games at depths 5 to 29 under low `ulimit -n` are all
# found, logged and cleaned as with no limit; a limit so low that nothing can
# work ends the run with a fatal error and exit code 1, never with a
# search reported complete.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

# Two small games, and two whose name lists fill a files overlay each, so a
# search holds the verify file and several overlays besides its directories.
{
    cat <<'M'
game: Copper Isle
exe: COPPER.EXE
length: 2400
main: 31 32 33 34 35 36
verify: 41 42 43 44 45 46
files: copper.dat copper.cfg

game: Tinder Vale
exe: TINDER.EXE
length: 3300
main: 51 52 53 54 55 56
verify: 61 62 63 64 65 66
files: tinder.sav

M
    for g in a b; do
        echo "game: Long List ${g^^}"
        echo "exe: LONG${g^^}.EXE"
        echo "length: 4100"
        echo "main: 7${g} 72 73 74 75 76"
        echo "verify: 8${g} 82 83 84 85 86"
        printf 'files:'
        for n in $(seq -w 0 4999); do printf ' %s%s.dat' "$g" "$n"; done
        printf '\n\n'
    done
} >games.manifest
setup_games seed

# tree/d1/d2/.../d29; at each depth from 5 on a directory G holding one of
# the four games (its executable and two listed files), and at every depth a
# side directory with an unknown executable.
make_tree() {
    rm -rf tree
    local p=tree d g=0 games=(COPPER TINDER LONGA LONGB)
    for d in $(seq 1 29); do
        p=$p/d$d
        mkdir -p "$p/side"
        printf 'MZ' >"$p/side/other.exe"
        if [ "$d" -ge 5 ]; then
            local game=${games[$((d % 4))]}
            mkdir "$p/G"
            for f in $(ls "seed/$game" | head -3); do cp "seed/$game/$f" "$p/G/"; done
            g=$((g + 1))
        fi
    done
    echo "$g"
}
games=$(make_tree)
files=$(find tree -type f | wc -l)

# limited N CMD...: CMD with at most N descriptors, and none open but 0, 1
# and 2 (a test runner may leave some open).
limited() {
    bash -c 'n=$1; shift
        for f in /proc/$$/fd/*; do
            f=${f##*/}
            [ "$f" -gt 2 ] 2>/dev/null && eval "exec $f>&-" 2>/dev/null
        done
        ulimit -n "$n" && exec "$@"' limited "$@"
}
# The leak checker of a sanitizer build needs descriptors of its own at the
# exit, and its loader some to load the runtime: its lowest limits are not
# the program's.
SANITIZED=0
if grep -q '^PURGIX_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    SANITIZED=1
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
fi

# The log without its header line, which holds the time.
log_body() { tr -d '\r' <"$1" | grep -v '^PURGIX log file\.'; }

run ref code "$PURGIX_BIN" /B /L /Fref.log tree
check_eq "no limit: exit" 0 "$code"
check_has "no limit: every game" "Games found         : $games" "$ref"
check_has "no limit: every file" "Total files checked : $files" "$ref"

for n in 16 12 10 8 7 6; do
    run out code limited "$n" "$PURGIX_BIN" /B /L /Flimit$n.log tree
    check_eq "ulimit -n $n: exit" 0 "$code"
    check_eq "ulimit -n $n: the console as with no limit" "$ref" "$out"
    check_eq "ulimit -n $n: the log as with no limit" "$(log_body ref.log)" "$(log_body limit$n.log)"
    check_eq "ulimit -n $n: nothing on standard error" "" "$(cat "$WORK/stderr")"
done

# The default log in the current directory takes its descriptor too.
rm -f purgix.log
run out code limited 7 "$PURGIX_BIN" /B /L tree
check_eq "default log, ulimit -n 7: exit" 0 "$code"
check_eq "default log, ulimit -n 7: the console" "$ref" "$out"
check_eq "default log, ulimit -n 7: the log" "$(log_body ref.log)" "$(log_body purgix.log)"

# Cleaning under a low limit takes every game's files and nothing else.
kept=$(find tree -type f -path '*/side/*' | sort)
run out code limited 8 "$PURGIX_BIN" /B /C /Y /Fclean.log tree
check_eq "clean, ulimit -n 8: exit" 0 "$code"
check_has "clean, ulimit -n 8: every game deleted" "Games deleted       : $games" "$out"
check_eq "clean, ulimit -n 8: what is left" "$kept" "$(find tree -type f | sort)"
games=$(make_tree)

# So does a clean into a quarantine, whose run folder and manifest are
# opened at the first move, deep in the tree. Where the limit leaves no room
# for them, the run ends with "Too many open files", never with the files
# left one after another as "Can't delete".
# The undefined-behaviour checker reads memory through a pipe of its own to
# check an object's type: with every descriptor in use it cannot, and takes
# a sound object for a bad one. Its lowest limits here are not the program's.
# judge_quarantine LABEL DONE: the run at limit $n, its $code and $out, took
# every game's files with DONE moves done, or ended for want of descriptors.
judge_quarantine() {
    case "$code" in
    0)
        check_has "$1: every game moved" "Games deleted       : $games" "$out"
        check_eq "$1: what is left" "$kept" "$(find tree -type f | sort)"
        check_eq "$1: each move done" "$((files - $(echo "$kept" | wc -l)))" "$2"
        ;;
    1)
        [ "$n" -le 9 ] && pass || fail "$1: room enough, yet no clean"
        check_has "$1: says why" "Fatal error: Too many open files" "$out$(cat "$WORK/stderr")"
        ;;
    *) fail "$1: exit $code" ;;
    esac
    case "$out" in *"Can't delete"*) fail "$1: a file left as Can't delete" ;; *) pass ;; esac
}
quarantine_limits="16 12 10 9 8"
[ "$SANITIZED" -eq 1 ] && quarantine_limits=16
for n in $quarantine_limits; do
    run out code limited "$n" "$PURGIX_BIN" /B /C /Y /Fq$n.log --quarantine q$n tree
    judge_quarantine "quarantine, ulimit -n $n" "$(grep -c '"type":"done"' q$n/*/manifest.jsonl)"
    games=$(make_tree)
done

# A quarantine on another file system copies each file, which takes a
# descriptor for the copy beside the one it is copied from: where the limit
# is short of it the directories held go back as for any other open, and
# no file is left as "Can't delete" while others would have gone.
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
    export -f limited
    for n in $quarantine_limits; do
        rm -rf fsq && mkdir fsq
        out=$(in_mount_namespace 'mount -t tmpfs -o size=8m tmpfs fsq || exit 99
            limited '"$n"' "$PURGIX_BIN" /B /C /Y /Ffsq'"$n"'.log --quarantine fsq/q tree
            echo "exit=$?"
            cat fsq/q/*/manifest.jsonl 2>/dev/null | grep -c "\"type\":\"done\""')
        [ $? -ne 99 ] || break
        code=$(printf '%s\n' "$out" | sed -n 's/^exit=//p')
        judge_quarantine "another fs, ulimit -n $n" "$(printf '%s\n' "$out" | tail -1)"
        games=$(make_tree)
    done
fi

# Room for the directory in hand and nothing more: no search can be made.
lowest="5 4"
[ "$SANITIZED" -eq 1 ] && lowest=5
for n in $lowest; do
    run out code limited "$n" "$PURGIX_BIN" /B /L /Flow$n.log tree
    err=$(cat "$WORK/stderr")
    check_eq "ulimit -n $n: exit" 1 "$code"
    # Whichever stream the console form of a fatal error uses.
    check_has "ulimit -n $n: a fatal error" "Fatal error: " "$out$err"
    case "$out" in
    *"Search complete"*) fail "ulimit -n $n: reported a complete search: $out" ;;
    *) pass ;;
    esac
done
check_has "ulimit -n 5: says why" "Fatal error: Too many open files" "$(
    limited 5 "$PURGIX_BIN" /B /L /Flow.log tree 2>&1 </dev/null
)"

finish
