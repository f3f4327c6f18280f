#!/usr/bin/env bash
# What a quarantine holds goes back: --restore puts each file of a run where
# it was, byte for byte and with its mode, owner and times, names of any
# bytes included; it never overwrites, never follows a link on the way back,
# trusts no run another user could have written, skips what it cannot read,
# and finishes when run again after a kill. --list-quarantine shows the
# runs; --purge-quarantine removes old whole runs and nothing else.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_odd_seed
[ "$(id -u)" -eq 0 ] && chown nobody seed/QUILL/quill.dat 2>/dev/null
# The state of a tree: each file's path, size, mode, owner, mtime and sum.
state() { (cd "$1" && find . -type f -printf '%p %s %m %u %T@\n' | sort) | tr '\n' '|'; }
sums() { (cd "$1" && find . -type f -exec md5sum {} + | sort) | tr '\n' '|'; }
seed_state=$(state seed)
seed_sums=$(sums seed)

# quarantined: tree cleaned into the quarantine q; $run is its run folder.
quarantined() {
    rm -rf tree q
    cp -a seed tree
    "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine q tree >/dev/null 2>&1 || fail "the clean"
    run=$(echo q/*)
}

# The whole tree gone, parents included: every file comes back as it was.
quarantined
rm -rf tree
run out code "$PURGIX_BIN" --restore "$run"
check_eq "round trip: exit" 0 "$code"
check_eq "round trip: the tree as it was" "$seed_state" "$(state tree)"
check_eq "round trip: the bytes" "$seed_sums" "$(sums tree)"
check_has "round trip: counted" "Files restored      : 11" "$out"
case "$out" in *$'\e'*) fail "round trip: a control byte reached the console" ;; *) pass ;; esac
check_eq "round trip: nothing left in the run" "manifest.jsonl" "$(ls "$run")"
run out code "$PURGIX_BIN" --restore q --run "${run#q/}"
check_eq "again: nothing to do" 0 "$code"
check_has "again: nothing restored twice" "Files restored      : 0" "$out"

# A file made again under its name before the restore stays; its copy too.
quarantined
echo "new" >tree/SLATE/slate.dat
run out code "$PURGIX_BIN" --restore "$run"
check_eq "in the way: exit" 2 "$code"
check_has "in the way: told" "a file is in its place (the copy stays): $WORK/tree/SLATE/slate.dat" "$out"
check_eq "in the way: the new file kept" "new" "$(cat tree/SLATE/slate.dat)"
rm tree/SLATE/slate.dat
run out code "$PURGIX_BIN" --restore "$run"
check_eq "in the way, later: exit" 0 "$code"
check_eq "in the way, later: the tree as it was" "$seed_state" "$(state tree)"

# A directory on the way back replaced by a link: never followed.
quarantined
mkdir -p outside
rm -rf tree/SLATE && ln -s "$WORK/outside" tree/SLATE
run out code "$PURGIX_BIN" --restore "$run"
check_eq "link on the way: exit" 2 "$code"
check_eq "link on the way: nothing written through it" "" "$(ls outside)"
check_has "link on the way: told" "not a directory of its own: $WORK/tree/SLATE/SLATE.EXE" "$out"

# A way back this user may not go: told as such, not as a link.
if can_drop_privileges; then
    rm -rf utree uq && cp -a seed utree && mkdir -m 700 uq && chown -R nobody utree uq
    as_user "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine uq utree >/dev/null 2>&1 || fail "user: the clean"
    chown root utree/SLATE && chmod 700 utree/SLATE
    out=$(as_user "$PURGIX_BIN" --restore uq/* 2>&1)
    check_has "shut way back: told" "Not restored: $WORK/utree/SLATE/slate.dat: Permission denied" "$out"
    rm -rf utree uq
    # The user's own files its owner may not read (mode 000, write-only)
    # were moved as they were, and come back so.
    cp -a seed utree && mkdir -m 700 uq && chown -R nobody utree uq
    chmod 000 utree/SLATE/slate.dat && chmod 200 utree/SLATE/slate.cfg
    unread_state=$(state utree) && unread_sums=$(sums utree)
    as_user "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine uq utree >/dev/null 2>&1 || fail "unreadable: the clean"
    run out code as_user "$PURGIX_BIN" --restore uq/*
    check_eq "unreadable: exit" 0 "$code"
    check_eq "unreadable: the tree as it was" "$unread_state" "$(state utree)"
    check_eq "unreadable: the bytes" "$unread_sums" "$(sums utree)"
    rm -rf utree uq
else
    echo "SKIP: a way back this user may not go: no user to drop to"
fi

# An interrupted restore (SIGKILL at its second and fifth move), run again.
if command -v strace >/dev/null && strace -f -qq -o /dev/null true 2>/dev/null; then
    for n in 2 5; do
        quarantined
        rm -rf tree
        { strace -f -qq -o /dev/null -e trace=renameat2 -e inject=renameat2:signal=KILL:when=$n \
            "$PURGIX_BIN" --restore "$run"; } >/dev/null 2>&1
        run out code "$PURGIX_BIN" --restore "$run"
        check_eq "killed at move $n, again: exit" 0 "$code"
        check_eq "killed at move $n, again: the tree as it was" "$seed_state" "$(state tree)"
    done
else
    echo "SKIP: an interrupted restore: no strace that may trace here"
fi

# A run a clean is still writing: neither restored nor purged. The clean is
# held just after its first copy onto another file system is in the run,
# before it removes the original; a restore then took the copy away as
# already back, and the clean removed the original: the file was lost.
if [ "$(id -u)" -eq 0 ] && command -v strace >/dev/null &&
    strace -f -qq -o /dev/null true 2>/dev/null && unshare -m --propagation private true 2>/dev/null; then
    rm -rf tree fsq && cp -a seed tree && mkdir fsq
    out=$(in_mount_namespace 'mount -t tmpfs -o size=4m tmpfs fsq || exit 99
        strace -f -qq -o /dev/null -e trace=unlinkat -e inject=unlinkat:delay_enter=4000000:when=1 \
            "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine fsq/q tree >/dev/null 2>&1 &
        for i in $(seq 80); do [ -e fsq/q/*/f000001 ] && break; sleep 0.05; done
        "$PURGIX_BIN" --restore fsq/q/*; echo "restore=$?"
        sleep 1.2 # a run is older than 0 days once a second has passed
        "$PURGIX_BIN" --purge-quarantine fsq/q --older-than 0; echo "purge=$?"
        wait
        "$PURGIX_BIN" --restore fsq/q/* >/dev/null; echo "afterwards=$?"')
    if [ $? -ne 99 ]; then
        check_has "in use: the restore refused" "restore=1" "$out"
        check_has "in use: told" "is in use by a clean or a restore running now" "$out"
        check_has "in use: the purge refused" "purge=2" "$out"
        check_has "in use: restored once the clean is done" "afterwards=0" "$out"
        check_eq "in use: the tree as it was" "$seed_state" "$(state tree)"
        check_eq "in use: the bytes" "$seed_sums" "$(sums tree)"
    fi
else
    echo "SKIP: a run in use: not root, or no strace or mount namespace here"
fi

# Runs that are not this user's alone, or not runs at all, are refused.
quarantined
mkdir -p other && cp -a "$run" other/ && other_run="other/${run#q/}"
chmod 770 "$other_run"
run out code "$PURGIX_BIN" --restore "$other_run"
check_eq "group-writable run: exit" 1 "$code"
chmod 700 "$other_run"
if [ "$(id -u)" -eq 0 ] && chown nobody "$other_run" 2>/dev/null; then
    run out code "$PURGIX_BIN" --restore "$other_run"
    check_eq "another user's run: exit" 1 "$code"
    check_has "another user's run: told" "belongs to another user" "$out"
fi
# Another user's run that this user may not even open is there all the same.
if [ "$(id -u)" -eq 0 ] && can_drop_privileges; then
    rm -rf theirs && mkdir theirs && cp -a "$run" theirs/ && chmod 700 "theirs/${run#q/}"
    run out code as_user "$PURGIX_BIN" --restore "theirs/${run#q/}"
    check_eq "a run shut to this user: exit" 1 "$code"
    check_has "a run shut to this user: told" \
        "Refused: can't open theirs/${run#q/}: Permission denied" "$out"
fi
ln -s "$WORK/$run" q/20990101-000000-aaaaaa
run out code "$PURGIX_BIN" --restore q/20990101-000000-aaaaaa
check_eq "a run that is a link: exit" 1 "$code"
rm q/20990101-000000-aaaaaa
# A forged or damaged line: skipped, told, nothing written but the rest.
python3 - "$run/manifest.jsonl" <<'PY'
import sys
with open(sys.argv[1], "a") as m:
    m.write('{"type":"file","id":90,"path":"/etc/forged","stored":"../../x","size":1,"mode":420,'
            '"uid":0,"gid":0,"atime":[0,0],"mtime":[0,0]}\n{"type":"done","id":90}\nnot json\n')
PY
rm -rf tree
run out code "$PURGIX_BIN" --restore "$run"
check_has "damaged lines: told" "Skipped: line" "$out"
# The forged file line and the line that is no JSON may each have been a
# file's: the run is not restored whole.
check_eq "damaged lines: exit" 2 "$code"
check_has "damaged lines: counted" "Files not restored  : 2" "$out"
check_eq "damaged lines: the rest restored" "$seed_state" "$(state tree)"
[ -e /etc/forged ] && fail "a forged line was written" || pass

# A search path with "." or "..", or through a link, as typed: the run
# goes back to the directories the files were in. Past a link ".." leads
# elsewhere than its text says: the files go back there, and nothing is
# made where the text points.
mkdir -p deep/inner elsewhere/inner
ln -sfn "$WORK/elsewhere/inner" deep/hop
ln -sfn "$WORK" here
for path in ./tree tree/. deep/inner/../../tree "$WORK/./deep/../tree/" here/tree; do
    rm -rf tree q && cp -a seed tree
    "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine q "$path" >/dev/null 2>&1 || fail "$path: the clean"
    check_eq "$path: all taken" "" "$(find tree -type f)"
    run out code "$PURGIX_BIN" --restore q/*
    check_eq "$path: exit" 0 "$code"
    check_eq "$path: the tree as it was" "$seed_state" "$(state tree)"
done
rm -rf tree q elsewhere/tree && cp -a seed elsewhere/tree
"$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine q deep/hop/../tree >/dev/null 2>&1 || fail "hop: the clean"
check_eq "past a link: all taken" "" "$(find elsewhere/tree -type f)"
run out code "$PURGIX_BIN" --restore q/*
check_eq "past a link: exit" 0 "$code"
check_eq "past a link: back where they were" "$seed_state" "$(state elsewhere/tree)"
[ -e deep/tree ] && fail "past a link: restored where the text points" || pass
rm -rf deep elsewhere here

# Listing and purging.
quarantined
run out code "$PURGIX_BIN" --list-quarantine q
check_eq "list: exit" 0 "$code"
check_has "list: the run" "${run#q/}  3 games, 11 files" "$out"
check_has "list: a game" "Slate Harbour  tree/SLATE/SLATE.EXE" "$out"
# A run the listing cannot read is named and makes the status 2; the others
# are listed still.
mkdir q/20000103-000000-cccccc && chmod 777 q/20000103-000000-cccccc
ln -s "${run#q/}" q/20000104-000000-dddddd
run out code "$PURGIX_BIN" --list-quarantine q
check_eq "list, a run refused: exit" 2 "$code"
check_has "list, a run refused: said" "Refused: 20000103-000000-cccccc belongs" "$out"
check_has "list, a link refused: said" "Refused: can't open 20000104-000000-dddddd" "$out"
check_has "list, a run refused: the others listed" "${run#q/}  3 games, 11 files" "$out"
rm -rf q/20000103-000000-cccccc q/20000104-000000-dddddd
# A run killed before its manifest was made is an empty folder: listed as
# empty, not refused.
mkdir -m 700 q/20000105-000000-eeeeee
run out code "$PURGIX_BIN" --list-quarantine q
check_eq "list, an empty run: exit" 0 "$code"
check_has "list, an empty run: shown" "20000105-000000-eeeeee  0 games, 0 files, 0 bytes" "$out"
rmdir q/20000105-000000-eeeeee
mv "$run" q/20000101-000000-abcdef
cp -a q/20000101-000000-abcdef q/20000102-000000-abcdef && echo mine >q/20000102-000000-abcdef/keep.txt
quarantined_again=$(mkdir -p q/20990101-000000-bbbbbb && chmod 700 q/20990101-000000-bbbbbb && echo ok)
echo "x" >q/not-a-run
run out code "$PURGIX_BIN" --purge-quarantine q --older-than 30
check_eq "purge: exit (one not whole)" 2 "$code"
check_eq "purge: what is left" "20000102-000000-abcdef 20990101-000000-bbbbbb not-a-run" \
    "$(ls q | tr '\n' ' ' | sed 's/ $//')"
check_eq "purge: the stranger's file kept" "keep.txt" "$(ls q/20000102-000000-abcdef)"
[ "$quarantined_again" = ok ] && pass

finish
