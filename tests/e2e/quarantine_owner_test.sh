#!/usr/bin/env bash
# A quarantine on another file system copies each file, and a restore
# copies it back with the owner its manifest keeps. Root without the
# capability to give it (every capability dropped) must not pass a copy
# under its own name off as the file put back: the restore leaves another
# user's files in the quarantine ("Not restored", exit 2) until one that may
# give them their owner puts them back as they were. The clean needs no
# such capability: what it copies the manifest describes.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

need_mount_namespace
id nobody >/dev/null 2>&1 || skip "needs the user nobody to own the game"
setpriv --inh-caps=-all --bounding-set=-all true 2>/dev/null ||
    skip "setpriv cannot drop capabilities here"
setup_slate seed
# The files are nobody's, in a directory of root's that root may write without
# capabilities.
chown nobody:daemon seed/SLATE/*
chmod 755 seed seed/SLATE
tree_state() { (cd "$1" && find . -printf '%p %s %m %u:%g\n' | sort); }
NOCAPS="setpriv --inh-caps=-all --bounding-set=-all --"

# when | clean by | restore by | restore exit
cases=(
    "cleaned without capabilities|$NOCAPS||0"
    "restored without capabilities||$NOCAPS|2"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name cleaner restorer restore_want <<<"$c"
    rm -rf tree fsq && cp -a seed tree && mkdir fsq
    out=$(in_mount_namespace "mount -t tmpfs -o size=4m tmpfs fsq || exit 99
        $cleaner \"\$PURGIX_BIN\" /B /C /Y /F/dev/null --quarantine fsq/q tree; echo \"clean=\$?\"
        $restorer \"\$PURGIX_BIN\" --restore fsq/q/*; echo \"restore=\$?\"
        find fsq/q -type f ! -name manifest.jsonl -printf . | wc -c >kept.count
        \"\$PURGIX_BIN\" --restore fsq/q/* >/dev/null; echo \"again=\$?\"")
    [ $? -eq 99 ] && skip "no tmpfs to mount in the namespace"
    check_has "$name: clean exit" "clean=0" "$out"
    check_has "$name: restore exit" "restore=$restore_want" "$out"
    check_has "$name: every file moved" "Files deleted       : 4" "$out"
    if [ "$restore_want" = 2 ]; then
        check_has "$name: told" "Not restored: $WORK/tree/SLATE/SLATE.EXE: Operation not permitted" "$out"
        check_eq "$name: the copies stay" 4 "$(cat kept.count)"
    fi
    check_has "$name: the last restore" "again=0" "$out"
    check_eq "$name: the tree as it was, owners too" "$(tree_state seed)" "$(tree_state tree)"
done

finish
