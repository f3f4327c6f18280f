#!/usr/bin/env bash
# A build onto a full disk fails with the reason, leaves the database in
# place as it was, and takes back all it wrote: nothing of it is left to
# hold the space the disk lacks. In each way of putting a database in
# place: a directory of its own, one shared with other files, and a mount
# point (which cannot be exchanged, so is filled file by file).
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"
need_mount_namespace

slate_manifest >small.manifest
# Some 160 KB of database: more than the 64 KB file system holds.
for i in $(seq 1000 2999); do
    printf 'game: G%s\nexe: G%s.EXE\nlength: %s\nmain: 00 00 00 10 %s\nverify: 00 00 00 20 %s\nfiles: a%s.dat\n\n' \
        "$i" "$i" "$i" "${i:0:2} ${i:2:2}" "${i:0:2} ${i:2:2}" "$i"
done >big.manifest
mkdir fs

# KIND: own, shared or mount (the database directory is the file system's
# root). Prints the database and the entries before and after, the exit
# code and the space used.
out=$(in_mount_namespace '
state() { (cd "$1" && for f in purgix.cfg main.ovl verify.ovl files*.ovl; do
    [ -f "$f" ] && printf "%s %s\n" "$f" "$(md5sum <"$f")"
done; ls -A; ls -A ..) }
for kind in own shared mount; do
    mount -t tmpfs -o size=64k tmpfs fs || exit 99
    db=fs/db
    [ $kind = mount ] && db=fs
    "'"$DBTOOL"'" build small.manifest $db >/dev/null || echo "$kind: small build failed"
    [ $kind = shared ] && echo mine >$db/notes.txt
    before=$(state $db) used=$(df --output=used fs | tail -1)
    "'"$DBTOOL"'" build big.manifest $db >/dev/null 2>err.txt
    echo "$kind: exit $?"
    grep -q "No space left on device" err.txt && echo "$kind: told"
    [ "$before" = "$(state $db)" ] && echo "$kind: as it was"
    [ "$used" = "$(df --output=used fs | tail -1)" ] && echo "$kind: space given back"
    umount fs
done')
if [ $? -eq 99 ]; then
    skip "tmpfs cannot be mounted here"
fi
for kind in own shared mount; do
    check_has "$kind: exit" "$kind: exit 1" "$out"
    check_has "$kind: the reason" "$kind: told" "$out"
    check_has "$kind: the database" "$kind: as it was" "$out"
    check_has "$kind: the space" "$kind: space given back" "$out"
done
finish
