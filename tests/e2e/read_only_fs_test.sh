#!/usr/bin/env bash
# A game on a read-only file system (the real EROFS beside the unit tests'
# injected one): a clean says "Can't delete" for each file, deletes and counts
# nothing, and the search goes on to its end, with one job and with several.
# Mounting needs root: the file system lives in a mount namespace of its own,
# and the script skips with a message where that cannot be had.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

need_mount_namespace

setup_slate seed
mkdir ro
for jobs in 1 8; do
    out=$(PURGIX_BIN=$PURGIX_BIN timeout 120 unshare -m --propagation private bash -c "
        mount -t tmpfs -o size=4m tmpfs ro && cp -a seed/SLATE ro/ && mount -o remount,ro ro &&
        \"\$PURGIX_BIN\" --jobs $jobs /B /C /Y ro; echo \"exit=\$?\"; ls ro/SLATE | wc -l" \
        2>"$WORK/stderr" </dev/null)
    check_has "$jobs jobs: the search ends, failures told" "exit=2" "$out"
    check_has "$jobs jobs: the game is found" "Games found         : 1" "$out"
    for f in SLATE.EXE slate.dat slate.cfg slate.hi; do
        check_has "$jobs jobs: $f reported" "Can't delete $f" "$out"
    done
    check_has "$jobs jobs: nothing counted" "Files deleted       : 0" "$out"
    check_eq "$jobs jobs: every file left" 4 "$(printf '%s\n' "$out" | tail -1)"
    check_has "$jobs jobs: logged" "SLATE" "$(cat purgix.log)"
done

finish
