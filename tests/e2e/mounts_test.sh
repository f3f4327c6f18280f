#!/usr/bin/env bash
# File systems mounted inside the tree: a bind mount of an ancestor is no
# loop (walked once, results as without it); proc, sysfs and devtmpfs are
# never entered; tmpfs is a real file system and is crossed. Mounting needs
# root: each case runs in a mount namespace of its own, so no mount outlives
# it, and the script skips with a message where that cannot be had.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

need_mount_namespace

cat >games.manifest <<'M'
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
setup_games seed

# tree: games at three levels and empty directories where mounts will go.
mkdir -p tree/a/b/c tree/a/b/loop tree/a/up tree/top tree/p tree/s tree/d tree/t
cp -r seed/COPPER tree/GAME1
cp -r seed/TINDER tree/a/GAME2
cp -r seed/COPPER tree/a/b/c/GAME3
printf 'MZ' >tree/a/b/other.exe

log_body() { tr -d '\r' <"$1" | grep -v '^PURGIX log file\.'; }

run ref code "$PURGIX_BIN" /B /L /Fref.log tree
check_eq "no mounts: exit" 0 "$code"
check_has "no mounts: the games" "Games found         : 3" "$ref"

# ---- Bind mounts of ancestors: the same tree, once -------------------
out=$(in_mount_namespace 'mount --bind tree/a tree/a/b/loop && mount --bind tree/a tree/a/up &&
    mount --bind tree tree/top || exit 99
    "$PURGIX_BIN" /B /L /Fbind.log tree')
code=$?
if [ "$code" -eq 99 ]; then
    echo "SKIP: bind mounts: mount --bind failed: $(cat "$WORK/stderr")"
else
    check_eq "bind mounts: exit" 0 "$code"
    check_eq "bind mounts: the console as without them" "$ref" "$out"
    check_eq "bind mounts: the log as without them" "$(log_body ref.log)" "$(log_body bind.log)"
fi
# Cleaning through the same tree deletes each game once and nothing else.
cp -r tree clean-tree
out=$(in_mount_namespace 'mount --bind clean-tree clean-tree/a/b/loop || exit 99
    "$PURGIX_BIN" /B /C /Y /Fbindclean.log clean-tree')
code=$?
if [ "$code" -ne 99 ]; then
    check_eq "bind clean: exit" 0 "$code"
    check_has "bind clean: each game once" "Games deleted       : 3" "$out"
    check_eq "bind clean: what is left" "clean-tree/a/b/other.exe" "$(find clean-tree -type f)"
fi

# ---- Pseudo file systems: never entered --------------------------------
out=$(in_mount_namespace 'mount -t proc proc tree/p && mount -t sysfs sysfs tree/s || exit 99
    mount -t devtmpfs devtmpfs tree/d 2>/dev/null || echo "no devtmpfs" >&2
    "$PURGIX_BIN" /B /L /Fpseudo.log tree')
code=$?
if [ "$code" -eq 99 ]; then
    echo "SKIP: pseudo file systems: mounting proc or sysfs failed: $(cat "$WORK/stderr")"
else
    check_eq "proc, sysfs, devtmpfs: exit" 0 "$code"
    check_eq "proc, sysfs, devtmpfs: the console as without them" "$ref" "$out"
    check_eq "proc, sysfs, devtmpfs: the log" "$(log_body ref.log)" "$(log_body pseudo.log)"
fi

# devtmpfs holds no regular files, so the counts alone cannot tell that it
# was left alone: the directories the walk opens can. (A sanitizer's leak
# checker does not work under strace.)
if command -v strace >/dev/null; then
    out=$(in_mount_namespace 'mount -t devtmpfs devtmpfs tree/d || exit 99
        find tree/d -mindepth 1 -maxdepth 1 -type d | head -1 >devsub.txt
        ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=openat -o dev.trace "$PURGIX_BIN" /B /L /Fdev.log tree')
    code=$?
    if [ "$code" -eq 99 ] || ! [ -s devsub.txt ]; then
        echo "SKIP: devtmpfs: cannot mount one with a subdirectory in it"
    else
        check_eq "devtmpfs: exit" 0 "$code"
        sub=$(basename "$(cat devsub.txt)")
        grep -q "openat(.*\"d\"" dev.trace && pass || fail "devtmpfs: the mount point was not even looked at"
        grep -q "openat(.*\"$sub\"" dev.trace && fail "devtmpfs: entered (opened $sub)" || pass
    fi
else
    echo "SKIP: devtmpfs: no strace to see which directories are opened"
fi

# A search path that is a proc mount: nothing of it is searched.
out=$(in_mount_namespace 'mount -t proc proc tree/p || exit 99
    "$PURGIX_BIN" /B /L /Fprocroot.log tree/p')
code=$?
if [ "$code" -ne 99 ]; then
    check_eq "proc as the search path: exit" 0 "$code"
    check_has "proc as the search path: nothing checked" "Total files checked : 0" "$out"
fi

# ---- tmpfs: a real file system, crossed ---------------------------------
out=$(in_mount_namespace 'mount -t tmpfs -o size=1m tmpfs tree/t || exit 99
    cp -r seed/TINDER tree/t/GAME4 && "$PURGIX_BIN" /B /L /Ftmpfs.log tree')
code=$?
if [ "$code" -eq 99 ]; then
    echo "SKIP: tmpfs: mounting failed: $(cat "$WORK/stderr")"
else
    check_eq "tmpfs: exit" 0 "$code"
    check_has "tmpfs: its game found too" "Games found         : 4" "$out"
    check_has "tmpfs: logged" "Game found        : tree/t/GAME4/TINDER.EXE" "$(tr -d '\r' <tmpfs.log)"
fi

# ---- --skip: what is below a skipped directory, wherever it shows ----------
# tree/keep/inner (with a game) bind-mounted at tree/other, and a tmpfs with
# a game mounted inside the skipped directory and again at tree/t2: with
# --skip tree/keep no game of either is cleaned, through any path; a game
# outside stays found.
rm -rf skip-tree && mkdir -p skip-tree/keep/inner skip-tree/keep/fs skip-tree/other skip-tree/t2
cp -r seed/COPPER skip-tree/keep/inner/GAME5
cp -r seed/TINDER skip-tree/GAME6
out=$(in_mount_namespace 'mount --bind skip-tree/keep/inner skip-tree/other &&
    mount -t tmpfs -o size=1m tmpfs skip-tree/keep/fs && cp -r seed/TINDER skip-tree/keep/fs/GAME7 &&
    mount --bind skip-tree/keep/fs skip-tree/t2 || exit 99
    "$PURGIX_BIN" /B /C /Y /Fskip.log --skip skip-tree/keep skip-tree; echo "exit=$?"
    find skip-tree -name "*.EXE" | sort | sed "s/^/left: /"')
if [ "$?" -eq 99 ]; then
    echo "SKIP: --skip through mounts: mounting failed: $(cat "$WORK/stderr")"
else
    check_has "skip through mounts: exit" "exit=0" "$out"
    check_has "skip through mounts: only the game outside" "Games found         : 1" "$out"
    check_has "skip through mounts: the bound game kept" "left: skip-tree/keep/inner/GAME5/COPPER.EXE" "$out"
    check_has "skip through mounts: the tmpfs game kept" "left: skip-tree/keep/fs/GAME7/TINDER.EXE" "$out"
    case "$out" in *"left: skip-tree/GAME6/TINDER.EXE"*) fail "skip through mounts: the game outside kept" ;; *) pass ;; esac
fi

# Without the mount table (no /proc, as in a bare chroot) the bind mount of
# tree/keep/inner cannot be told from any other directory: --skip cannot be
# kept, so the run refuses before it touches anything.
rm -rf skip-tree/GAME6 && cp -r seed/TINDER skip-tree/GAME6
out=$(in_mount_namespace 'mount --bind skip-tree/keep/inner skip-tree/other &&
    mount -t tmpfs -o size=1m tmpfs /proc || exit 99
    "$PURGIX_BIN" /B /C /Y /Fnoproc.log --skip skip-tree/keep skip-tree 2>&1; echo "exit=$?"
    find skip-tree -name "*.EXE" | sort | sed "s/^/left: /"')
if [ "$?" -eq 99 ]; then
    echo "SKIP: --skip without the mount table: mounting failed: $(cat "$WORK/stderr")"
else
    check_has "skip without the mount table: exit" "exit=1" "$out"
    check_has "skip without the mount table: says why" "Fatal error:  Can't read the mount table  /proc/self/mountinfo" "$out"
    check_has "skip without the mount table: names the option" "purgix: --skip needs it" "$out"
    check_has "skip without the mount table: the bound game kept" "left: skip-tree/keep/inner/GAME5/COPPER.EXE" "$out"
    check_has "skip without the mount table: nothing cleaned" "left: skip-tree/GAME6/TINDER.EXE" "$out"
fi

finish
