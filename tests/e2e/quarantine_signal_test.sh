#!/usr/bin/env bash
# A signal asks --restore and --purge-quarantine to stop, as it does a
# search: the file or run in hand is finished, nothing more is moved or
# removed, the exit code is 128 + the signal's number and no empty log is
# left behind. A second --restore then puts the rest back. The signal is
# sent by strace at the second move or removal.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"
need_strace

setup_slate_quill seed
nfiles=$(find seed -type f | wc -l)

# quarantined: tree cleaned into the quarantine q; $run is its run folder.
quarantined() {
    rm -rf tree q
    cp -a seed tree
    "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine q tree >/dev/null 2>&1 || fail "the clean"
    run=$(echo q/*)
}

# signalled SIG CALLS CMD...: CMD, in the empty directory w, sent SIG at
# its second call of CALLS; its exit code in $code, its output in $out.
signalled() {
    local sig=$1 calls=$2
    shift 2
    rm -rf w && mkdir w
    code=0
    # The leak checker cannot run under strace.
    out=$(cd w && ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
        timeout 60 strace -f -qq -o /dev/null -e trace="$calls" \
        -e inject="$calls":signal="$sig":when=2 "$@" 2>&1) || code=$?
}

for sig in INT TERM; do
    want=$((128 + $(kill -l $sig)))

    quarantined
    signalled $sig renameat2 "$PURGIX_BIN" --restore "$WORK/$run"
    check_eq "SIG$sig at a restore: exit" "$want" "$code"
    back=$(find tree -type f | wc -l)
    check_eq "SIG$sig at a restore: no file put back after it" 2 "$back"
    check_eq "SIG$sig at a restore: no log left" "" "$(ls w)"
    run out code "$PURGIX_BIN" --restore "$run"
    check_eq "SIG$sig at a restore: run again, exit" 0 "$code"
    check_eq "SIG$sig at a restore: run again, every file back" "$nfiles" \
        "$(find tree -type f | wc -l)"

    # Three old runs: the signal comes while the first is removed.
    quarantined
    mv "$run" q/20000101-000000-aaaaaa
    cp -a q/20000101-000000-aaaaaa q/20000102-000000-aaaaaa
    cp -a q/20000101-000000-aaaaaa q/20000103-000000-aaaaaa
    signalled $sig unlinkat "$PURGIX_BIN" --purge-quarantine "$WORK/q" --older-than 30
    check_eq "SIG$sig at a purge: exit" "$want" "$code"
    check_eq "SIG$sig at a purge: the run in hand removed whole, no other" \
        "20000102-000000-aaaaaa 20000103-000000-aaaaaa" "$(ls q | tr '\n' ' ' | sed 's/ $//')"
    check_eq "SIG$sig at a purge: no log left" "" "$(ls w)"
done

finish
