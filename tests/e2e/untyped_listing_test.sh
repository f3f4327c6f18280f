#!/usr/bin/env bash
# On a file system whose directories do not record entry types (ext4 made
# without "filetype"), every entry is typed by a stat of its own: the search
# and the cleaning must see exactly what they see where types are recorded.
# Needs root, mkfs.ext4 and a loop device; skipped otherwise.
source "$(dirname "$0")/lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
cd "$WORK"

mounted=""
trap '[ -z "$mounted" ] || umount "$mounted" 2>/dev/null
      chmod -R u+rwx "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT

if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.ext4 >/dev/null; then
    skip "untyped listings: needs root and mkfs.ext4"
fi
truncate -s 32M untyped.img
mkdir untyped
if ! mkfs.ext4 -q -F -O ^filetype untyped.img 2>/dev/null ||
    ! mount -o loop untyped.img untyped 2>/dev/null; then
    skip "untyped listings: cannot make or mount a loop file system here"
fi
mounted=$WORK/untyped

# plant DIR: the sample games and entries that are neither files nor
# directories of the tree, under DIR/tree.
plant() {
    "$DBTOOL" plant "$SRC/samples/sample.manifest" "$1/tree" >/dev/null || fail "plant in $1"
    mkdir -p "$1/tree/misc/sub.exe"
    printf 'not a game' >"$1/tree/misc/tool.exe"
    printf 'notes' >"$1/tree/misc/readme.txt"
    ln -s tool.exe "$1/tree/misc/link.exe"
    ln -s ../misc "$1/tree/misc/sub.exe/up"
    mkfifo "$1/tree/misc/pipe.com"
}
plant typed
plant untyped
"$DBTOOL" build "$SRC/samples/sample.manifest" db >/dev/null || fail "build"
export PURGIX=$WORK/db

# The untyped directories really give no types, or this tests nothing.
if command -v strace >/dev/null; then
    types=$(strace -v -e trace=getdents64 ls -U untyped/tree/misc 2>&1 >/dev/null |
        grep -o 'd_type=DT_[A-Z]*' | sort -u)
    check_eq "untyped listing gives no types" "d_type=DT_UNKNOWN" "$types"
fi

# found LOG TREE: the found games' paths below TREE, sorted.
found() { tr -d '\r' <"$1" | sed -n "s#^Game found        : $2/##p" | LC_ALL=C sort; }

files=$(find typed/tree -type f | wc -l)
for mode in L C; do
    for where in typed untyped; do
        flags=(/B /$mode)
        [ $mode = C ] && flags+=(/Y)
        rm -f purgix.log
        run out code "$PURGIX_BIN" "${flags[@]}" $where/tree
        check_eq "/$mode on $where: exit" 0 "$code"
        printf '%s\n' "$out" | grep -E ' : ' >$where.results
        found purgix.log $where/tree >$where.found
        (cd $where/tree && find . | LC_ALL=C sort) >$where.left
    done
    check_eq "/$mode: the same results" "$(cat typed.results)" "$(cat untyped.results)"
    check_eq "/$mode: the same games found" "$(cat typed.found)" "$(cat untyped.found)"
    check_eq "/$mode: the same entries left" "$(cat typed.left)" "$(cat untyped.left)"
done
check_eq "games found" 13 "$(wc -l <typed.found)"
check_has "only files are counted" "Total files checked : $files" "$(cat untyped.results)"

finish
