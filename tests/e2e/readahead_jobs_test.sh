#!/usr/bin/env bash
# The read-ahead threads are invisible: on the same tree, --jobs 8 prints,
# logs, asks and deletes byte for byte what --jobs 1 does (the log's time
# line aside). Trees with games sharing a main stamp, near misses by length,
# links, FIFOs, read-only files and unreadable directories; then --jobs
# itself on the command line.
source "$(dirname "$0")/lib.sh" "$1"
MANIFEST=$(cd "$(dirname "$0")/../.." && pwd)/samples/sample.manifest
export LC_ALL=C
cd "$WORK"

"$DBTOOL" build "$MANIFEST" db >/dev/null || fail "database build"
export PURGIX=$WORK/db
"$DBTOOL" plant db seed >/dev/null || fail "plant"
games=(seed/*/)

# make_tree DIR: 30 directories of 4 subdirectories each, the planted games
# copied all over, every fifth one a near miss (11 bytes longer), with links,
# FIFOs named like executables, a read-only game file and empty files, and
# a directory of 400 executables.
make_tree() {
    local top=$1 n=0 d e g
    mkdir -p "$top"
    for d in $(seq 1 30); do
        for e in 1 2 3 4; do
            mkdir -p "$top/D$d/e$e"
            touch "$top/D$d/e$e/"{a,b,c}.txt "$top/D$d/e$e/x.exe.bak"
        done
        g=${games[$((d % ${#games[@]}))]}
        cp -a "$g" "$top/D$d/e$((d % 4 + 1))/"
        n=$((n + 1))
        if [ $((n % 5)) -eq 0 ]; then
            for f in "$top/D$d/e$((d % 4 + 1))/$(basename "$g")"/*; do
                case "$f" in *.[eE][xX][eE] | *.[cC][oO][mM]) printf '0123456789A' >>"$f" ;; esac
            done
        fi
        ln -s .. "$top/D$d/up"
        ln -s "$top/D1" "$top/D$d/e1/loop"
        mkfifo "$top/D$d/e2/pipe.exe"
    done
    chmod 444 "$top"/D3/e4/*/* 2>/dev/null
    # One directory of more executables than one thread samples alone, a
    # game's files among them.
    mkdir -p "$top/many"
    for n in $(seq 1 400); do printf 'MZ%01000d' "$n" >"$top/many/F$n.exe"; done
    cp -a "${games[1]}"* "$top/many/"
}

# uncache DIR: the files' pages written out and dropped from memory, so
# the threads' samples are started and waited for, as on a cold disk.
uncache() {
    sync
    find "$1" -type f -exec dd if={} iflag=nocache count=0 status=none \;
}

# masked LOG: the log without its time line.
masked() { tr -d '\r' <"$1" | sed 's/Time: [0-9:]*/Time: -/'; }

# compare NAME STDIN ARGS...: the run with 1 and with 8 jobs, each on its
# own copy of tree0; stdout, log, exit code and what is left must agree.
compare() {
    local name=$1 input=$2 jobs
    shift 2
    for jobs in 1 8; do
        rm -rf "run$jobs" && mkdir "run$jobs"
        cp -a tree0 "run$jobs/tree"
        # A name of a game's list that is the database's own file.
        [ -n "${OWN:-}" ] && ln -f "$WORK/db/verify.ovl" "run$jobs/tree/$OWN"
        [ -n "${COLD:-}" ] && uncache "run$jobs/tree"
        (cd "run$jobs" && printf '%s' "$input" |
            "$PURGIX_BIN" --jobs "$jobs" "$@" tree >out.txt 2>err.txt; echo $? >code.txt)
        masked "run$jobs/purgix.log" >"run$jobs/log.txt"
        (cd "run$jobs" && find tree | sort >left.txt)
        # The report without what no two runs share.
        [ -f "run$jobs/report.json" ] && masked_report "run$jobs/report.json" >"run$jobs/report.txt"
    done
    local f
    for f in out.txt log.txt code.txt left.txt err.txt $([ -f run1/report.txt ] && echo report.txt); do
        if cmp -s "run1/$f" "run8/$f"; then
            pass
        else
            fail "$name: $f differs between 1 and 8 jobs"
            diff "run1/$f" "run8/$f" | head -10 >&2
        fi
    done
}

make_tree tree0
found=$( (cd "$WORK" && "$PURGIX_BIN" --jobs 1 /B /L tree0 | sed -n 's/^Games found *: //p'))
[ "${found:-0}" -gt 20 ] && pass || fail "the tree has too few games to tell (${found:-none})"
(cd "$WORK" && "$PURGIX_BIN" --jobs 1 /B /L tree0 >/dev/null)
check_has "a game among many executables" "tree0/many/" "$(cat "$WORK/purgix.log")"

compare "log" "" /B /L
compare "clean /Y" "" /B /C /Y
COLD=1 compare "log, cold" "" /B /L
COLD=1 compare "clean /Y, cold" "" /B /C /Y
# Questions: each read-only file asked about in the same order, answers
# taken the same way.
compare "clean, answered" "$(printf 'yn%.0s' $(seq 40))" /B /C

# A game all read-only, another with one of the database's own files under
# a listed name: the files decided between two questions may go on several
# threads, and still every question, message and result comes in order.
first=$(ls -d tree0/D*/e*/*/ | head -1)
chmod 444 "$first"/*
own=$(cd "$first" && ls | grep -iv '\.\(exe\|com\)$' | head -1)
OWN=${first#tree0/}$own
compare "own file, /Y" "" /B /C /Y
check_has "own file kept" "Can't delete $own" "$(cat run8/out.txt)"
[ -f "run8/tree/$OWN" ] && pass || fail "own file deleted"
compare "own file, answered" "$(printf 'ynny%.0s' $(seq 40))" /B /C
compare "own file, report" "" /B /C /Y --json report.json
OWN=

# Unreadable directories pass over the same way; a normal user is needed for
# that (root reads them), so as root the runs go through setpriv.
chmod 000 tree0/D7 tree0/D12/e2
chmod -R a+rX "$WORK" 2>/dev/null
chmod 000 tree0/D7 tree0/D12/e2
if [ "$(id -u)" -eq 0 ]; then
    if command -v setpriv >/dev/null; then
        for jobs in 1 8; do
            rm -rf "as$jobs" && mkdir "as$jobs" && chmod 777 "as$jobs"
            (cd "as$jobs" && setpriv --reuid=65534 --regid=65534 --clear-groups \
                "$PURGIX_BIN" --jobs "$jobs" /B /L ../tree0 >out.txt 2>&1)
            masked "as$jobs/purgix.log" >"as$jobs/log.txt"
        done
        cmp -s as1/out.txt as8/out.txt && pass || fail "unreadable: output differs"
        cmp -s as1/log.txt as8/log.txt && pass || fail "unreadable: log differs"
        check_has "unreadable: fewer games" "Games found" "$(cat as1/out.txt)"
    fi
else
    compare "unreadable" "" /B /L
fi
chmod 755 tree0/D7 tree0/D12/e2

# Under a limit on memory, a run with threads does what one thread does,
# never running short first (their stacks and allocator arenas once took
# 300 MB of a 300 MB limit) nor aborting: on the tree, and on a directory of
# 20,000 executables.
# A sanitizer's build cannot start under any such limit: then not tried.
mkdir -p wide && (cd wide && seq 1 20000 | sed 's/^/game_file_/; s/$/.exe/' | xargs touch)
limited=(tree0 wide)
if ! bash -c 'ulimit -v 16000 && exec "$0" --version' "$PURGIX_BIN" >/dev/null 2>&1; then
    echo "skipped: runs under a memory limit (this build cannot start under one)"
    limited=()
fi
for tree in "${limited[@]}"; do
    for limit in 16000 300000; do
        run out code bash -c "ulimit -v $limit && exec \"\$0\" --jobs 16 /B /L $tree" "$PURGIX_BIN"
        check_eq "$tree, ulimit -v $limit: exit" 0 "$code"
        run out1 code bash -c "ulimit -v $limit && exec \"\$0\" --jobs 1 /B /L $tree" "$PURGIX_BIN"
        check_eq "$tree, ulimit -v $limit: as with one job" "$out1" "$out"
    done
done

# A listing the limit cannot hold ends the run with the out-of-memory
# report and exit 1, threads or not, never with results (the real run
# beside the unit tests' injected failures).
if [ ${#limited[@]} -gt 0 ]; then
    long=$(printf 'n%.0s' $(seq 180))
    mkdir -p longw && (cd longw && seq 1 20000 | sed "s/^/${long}_/; s/\$/.exe/" | xargs touch)
    for jobs in 1 16; do
        run out code bash -c "ulimit -v 6000 && exec \"\$0\" --jobs $jobs /B /L longw" "$PURGIX_BIN"
        check_eq "a listing past the limit, $jobs jobs: exit" 1 "$code"
        check_has "a listing past the limit, $jobs jobs: report" "Out of memory" "$(cat "$WORK/stderr")"
        case "$out" in *"Games found"*) fail "a listing past the limit, $jobs jobs: results shown" ;; *) pass ;; esac
    done
fi

# --jobs on the command line: both forms, and what is refused.
run out code "$PURGIX_BIN" --jobs=4 /B /L tree0
check_eq "--jobs=4" 0 "$code"
run out code "$PURGIX_BIN" /B /L --jobs 2 tree0
check_eq "--jobs 2 after the switches" 0 "$code"
for bad in "--jobs=0" "--jobs=x" "--jobs=1025" "--jobs=" "--jobs=3x"; do
    run out code "$PURGIX_BIN" "$bad" /B /L tree0
    check_eq "$bad refused" 1 "$code"
    check_has "$bad: message" "Bad number of jobs" "$(cat "$WORK/stderr")"
done
run out code "$PURGIX_BIN" /B /L tree0 --jobs
check_eq "--jobs without a number" 1 "$code"
check_has "--jobs without a number: message" "Option needs a value  --jobs" "$(cat "$WORK/stderr")"

finish
