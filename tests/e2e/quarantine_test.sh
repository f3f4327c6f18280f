#!/usr/bin/env bash
# --quarantine DIR: what a clean would delete is moved into a new folder of
# DIR with a manifest, byte for byte, names of any bytes included; the folder
# is never searched; a DIR that others could plant in is refused before the
# search; a full DIR ends the run with nothing lost; another file system is
# crossed by a checked copy.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_odd_seed
game_files=$(cd seed && find . -type f | sort)
game_count=$(find seed -type f -printf . | wc -c)

# manifest_check RUN TREE: each file line of RUN's manifest has its done line,
# its stored file with the recorded size, and a path (from its bytes) that
# no longer exists; prints "PATH SIZE MODE MTIME ok" for each, sorted, with
# the path's bytes outside printable ASCII as \xHH.
manifest_check() {
    python3 - "$1" <<'PY'
import json, os, sys
run = sys.argv[1]
lines = [json.loads(l) for l in open(os.path.join(run, "manifest.jsonl"), "rb")]
files = {l["id"]: l for l in lines if l["type"] == "file"}
done = {l["id"] for l in lines if l["type"] == "done"}
out = []
for i, f in files.items():
    path = bytes.fromhex(f["path_bytes"]) if "path_bytes" in f else f["path"].encode()
    stored = os.path.join(run, f["stored"])
    ok = i in done and os.path.getsize(stored) == f["size"] and not os.path.lexists(path)
    shown = "".join(chr(b) if 0x20 <= b < 0x7f else "\\x%02x" % b for b in path)
    out.append("%s %d %o %d %s" % (shown, f["size"], f["mode"],
                                   f["mtime"][0], "ok" if ok else "BAD"))
print("\n".join(sorted(out)))
PY
}

for jobs in 1 4; do
    rm -rf tree q report.json purgix.log
    cp -a seed tree
    run out code "$PURGIX_BIN" --jobs $jobs /B /C /Y --quarantine q --json report.json tree
    check_eq "jobs $jobs: exit" 0 "$code"
    check_eq "jobs $jobs: the tree emptied of games" "" "$(find tree -type f)"
    runs=(q/*)
    check_eq "jobs $jobs: one run folder" 1 "${#runs[@]}"
    check_eq "jobs $jobs: modes" "700 700" "$(stat -c %a q "${runs[0]}" | tr "\n" " " | sed "s/ $//")"
    check=$(manifest_check "${runs[0]}")
    check_eq "jobs $jobs: every file moved and recorded" 0 "$(grep -vc ' ok$' <<<"$check")"
    check_eq "jobs $jobs: as many as the games had" "$game_count" "$(wc -l <<<"$check")"
    check_has "jobs $jobs: mode and time kept" "$WORK/tree/SLATE/slate.dat 11 640 981173106 ok" "$check"
    check_has "jobs $jobs: the odd name, byte for byte" "$WORK/tree/odd\\x1b[2J\\x0aname\\xff/SLATE.EXE 2200" "$check"
    # Stored bytes are the files' bytes.
    check_eq "jobs $jobs: contents" "$(cd seed && find . -type f -exec cat {} + | md5sum | cut -c1-8)" \
        "$(cat "${runs[0]}"/f* | md5sum | cut -c1-8)" 2>/dev/null
    fates=$(grep -o '"fate":"[a-z_]*"' report.json | sort -u | tr '\n' ' ')
    check_eq "jobs $jobs: the report says quarantined" '"fate":"quarantined" ' "$fates"
    check_has "jobs $jobs: the console as for a deletion" "Files deleted       : 11" "$out"
    check_has "jobs $jobs: the log as for a deletion" "Files deleted     : 4" "$(cat purgix.log)"
done

# The contents may differ in order: compare as sets of sums instead.
sums() { for f in "$@"; do md5sum <"$f"; done | sort | tr '\n' ' '; }

# The quarantine inside the search path is never searched: a second clean
# finds nothing in it.
rm -rf tree && cp -a seed tree
run out code "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine tree/q tree
check_eq "inside: exit" 0 "$code"
run out code "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine tree/q tree
check_has "inside: nothing found again" "Games found         : 0" "$out"
check_eq "inside: the files stay in it" 11 "$(find tree/q -name 'f*' -type f | wc -l)"

# A DIR someone else could plant in, or reached through a link, is refused
# before anything is searched.
mkdir -p real && chmod 700 real && ln -s real qlink && mkdir -p lnk && ln -s ../real lnk/up
mkdir -p open && chmod 777 open
mkdir -p theirs && chown nobody theirs 2>/dev/null && chmod 700 theirs
: >afile
cases=("qlink|a link" "lnk/up/q|a link on the way" "open|others may write" "afile|not a directory")
[ "$(stat -c %U theirs)" = nobody ] && cases+=("theirs|another user's")
for c in "${cases[@]}"; do
    IFS='|' read -r dir what <<<"$c"
    rm -rf tree && cp -a seed tree
    run out code "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine "$dir" tree
    check_eq "$what: exit" 1 "$code"
    check_has "$what: told" "Can't use quarantine directory  $dir" "$(cat "$WORK/stderr")"
    check_eq "$what: nothing touched" "$game_files" "$(cd tree && find . -type f | sort)"
done
check_eq "refused: nothing made through the link" "" "$(ls real)"

# A DIR the clean cannot make its folder in (no write permission for the
# user; immutable, for root) ends the run after the game in hand, with the
# reason, as a full one does: not with every file of every game left as
# "Can't delete" in turn.
unwritable=()
if can_drop_privileges; then
    mkdir -p shut && chown nobody shut && chmod 500 shut && unwritable+=("shut|as_user")
fi
mkdir -p frozen && chmod 700 frozen
chattr +i frozen 2>/dev/null && unwritable+=("frozen|")
for c in "${unwritable[@]}"; do
    IFS='|' read -r dir how <<<"$c"
    rm -rf tree && cp -a seed tree && chown -R nobody tree 2>/dev/null
    run out code $how "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine "$dir" tree
    check_eq "$dir: exit" 1 "$code"
    check_has "$dir: told" "Can't use quarantine directory  $dir" "$(cat "$WORK/stderr")"
    check_eq "$dir: one game tried" 1 "$(grep -c '^Deleting:' <<<"$out")"
    check_eq "$dir: nothing lost" "$game_files" "$(cd tree && find . -type f | sort)"
done
chattr -i frozen 2>/dev/null

# Another file system, and a full one: in a mount namespace of its own.
if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: another file system and a full quarantine: no mount namespace here"
    finish
    exit
fi
rm -rf tree fsq && cp -a seed tree && mkdir fsq
out=$(in_mount_namespace 'mount -t tmpfs -o size=4m tmpfs fsq || exit 99
    "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine fsq/q tree; echo "exit=$?"
    for r in fsq/q/*; do cat "$r/manifest.jsonl" >manifest.copy; done
    find tree -type f -printf . | wc -c >left.count
    "$PURGIX_BIN" --restore fsq/q/* >/dev/null; echo "restore=$?"')
if [ $? -ne 99 ]; then
    check_has "another fs: exit" "exit=0" "$out"
    check_eq "another fs: the tree emptied" 0 "$(cat left.count)"
    check_eq "another fs: done lines" 11 "$(grep -c '"type":"done"' manifest.copy)"
    # And back across, by a checked copy too.
    check_has "another fs: restored" "restore=0" "$out"
    tree_state() { (cd "$1" && find . -type f -printf '%p %s %m %T@\n' -exec md5sum {} \; | sort); }
    check_eq "another fs: the tree as it was" "$(tree_state seed)" "$(tree_state tree)"
fi
# Sparse files far bigger than their small file system go over to another
# one and come back whole: their holes are kept both ways, so they fit
# where they came from. One ends in data (not on a block), one in a hole.
rm -rf fsq q sparse.sums && mkdir fsq
out=$(in_mount_namespace 'mount -t tmpfs -o size=4m tmpfs fsq || exit 99
    cp -a seed/SLATE fsq/ && cd fsq/SLATE
    printf middle | dd of=slate.hi bs=1 seek=1000000 2>/dev/null
    truncate -s 64M slate.hi && printf end >>slate.hi
    printf start >slate.cfg && truncate -s 48M slate.cfg
    cd "$OLDPWD" && md5sum fsq/SLATE/* >sparse.sums
    "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine q fsq; echo "exit=$?"
    "$PURGIX_BIN" --restore q/*; echo "restore=$?"
    md5sum -c --quiet sparse.sums && echo same')
if [ $? -ne 99 ]; then
    check_has "sparse: exit" "exit=0" "$out"
    check_has "sparse: restored" "restore=0" "$out"
    check_has "sparse: the same bytes" "same" "$out"
fi
rm -rf q
# A bind mount of the tree's own file system: a rename cannot cross it, so
# the files are copied over, on the same device, and copied back.
rm -rf tree fsq bound && cp -a seed tree && mkdir fsq bound
out=$(in_mount_namespace 'mount --bind bound fsq || exit 99
    "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine fsq/q tree >/dev/null; echo "exit=$?"
    find tree -type f -printf . | wc -c >left.count
    "$PURGIX_BIN" --restore fsq/q/*; echo "restore=$?"')
if [ $? -ne 99 ]; then
    check_has "bind mount: exit" "exit=0" "$out"
    check_eq "bind mount: the tree emptied" 0 "$(cat left.count)"
    check_has "bind mount: restored" "restore=0" "$out"
    check_eq "bind mount: the tree as it was" "$(tree_state seed)" "$(tree_state tree)"
fi
# Copies killed half way (SIGKILL at a flush, in the clean and in the
# restore) leave no partial file anywhere; killed once the copy is in place
# but before the file it was made from goes, the copy is not told as a file
# in the way. Each run again finishes, and nothing but manifests is left.
if command -v strace >/dev/null && strace -f -qq -o /dev/null true 2>/dev/null; then
    for at in fsync:1 fsync:3 unlinkat:1; do
        rm -rf tree fsq && cp -a seed tree && mkdir fsq
        out=$(in_mount_namespace 'mount -t tmpfs -o size=4m tmpfs fsq || exit 99
            kill_at() { strace -f -qq -o /dev/null -e trace='"${at%:*}"' -e inject='"${at%:*}:signal=KILL:when=${at#*:}"' "$@"; echo "killed=$?"; }
            kill_at "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine fsq/q tree 2>/dev/null | grep killed=
            find fsq/q -name ".*" -type f >stray.list
            "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine fsq/q tree >/dev/null 2>&1
            for r in fsq/q/*; do kill_at "$PURGIX_BIN" --restore "$r" 2>/dev/null | grep killed=; done
            find tree -name ".*" -type f >>stray.list
            for r in fsq/q/*; do "$PURGIX_BIN" --restore "$r"; echo "restore=$?"; done
            find fsq/q -type f ! -name manifest.jsonl >left.list')
        if [ $? -ne 99 ]; then
            check_has "killed at $at: the clean killed" "killed=137" "$out"
            check_eq "killed at $at: no partial copy left" "" "$(cat stray.list)"
            check_eq "killed at $at: each restore finished" "" "$(grep restore= <<<"$out" | grep -v '=0$')"
            check_eq "killed at $at: the tree as it was" "$(tree_state seed)" "$(tree_state tree)"
            check_eq "killed at $at: nothing left in the quarantine" "" "$(cat left.list)"
        fi
    done
else
    echo "SKIP: copies killed half way: no strace that may trace here"
fi
# A quarantine too small for the game: the run ends after the game in hand,
# every file in its place or in the quarantine.
rm -rf tree && cp -a seed tree && head -c 300000 /dev/urandom >tree/SLATE/slate.hi
cp tree/SLATE/slate.hi big.copy
out=$(in_mount_namespace 'mount -t tmpfs -o size=256k tmpfs fsq || exit 99
    "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine fsq/q tree; echo "exit=$?"
    find fsq/q -name "f*" -type f | wc -l >stored.count')
if [ $? -ne 99 ]; then
    check_has "full: exit" "exit=1" "$out"
    check_has "full: told" "Quarantine directory is full" "$(cat "$WORK/stderr")"
    left=$(find tree -type f -printf . | wc -c)
    check_eq "full: nothing lost" 11 "$((left + $(cat stored.count)))"
    cmp -s big.copy tree/SLATE/slate.hi && pass || fail "full: the big file is not whole in place"
fi

finish
