#!/usr/bin/env bash
# Under a limit on memory that a search meets part way, with a game at the
# bottom of a tree whose path runs to 600 KB: the texts of the log and the
# JSON report (the C++ library's strings, not the program's tracked blocks)
# run out too. Every such run ends with "Out of memory" and exit code 1,
# never by an abort, and a clean never takes a file that is not the game's.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

if ! bash -c 'ulimit -v 16000 && exec "$0" --version' "$PURGIX_BIN" >/dev/null 2>&1; then
    skip "this build cannot start under a memory limit"
fi

cat >games.manifest <<'M'
game: Deep Well
exe: DEEP.EXE
length: 2100
main: E1 E2 E3 E4 E5 E6
verify: F1 F2 F3 F4 F5 F6
files: deep.dat
M
setup_games seed

# deep_tree DIR: 3,000 directories of 200-byte names, the game and a file of
# someone else's at the bottom (made through descriptors: the path is past
# the host's longest).
deep_tree() {
    python3 - "$1" <<'P'
import os, sys
fd = os.open(".", os.O_RDONLY)
for name in [sys.argv[1]] + ["n" * 200] * 3000:
    os.mkdir(name, dir_fd=fd)
    nfd = os.open(name, os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nfd
for name in ("DEEP.EXE", "deep.dat"):
    data = open("seed/DEEP/" + name, "rb").read()
    out = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(out, data)
    os.close(out)
out = os.open("notes.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(out, b"keep")
os.close(out)
P
}

# at_bottom DIR: the names of the files at the bottom of DIR.
at_bottom() {
    python3 - "$1" <<'P'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
while True:
    subs = [n for n in os.listdir(fd) if os.path.isdir(os.path.join("/proc/self/fd/%d" % fd, n))]
    if not subs:
        break
    nfd = os.open(subs[0], os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nfd
print(" ".join(sorted(os.listdir(fd))))
P
}

deep_tree tree
ok=0
short=0
for limit in $(seq 4000 2000 24000); do
    for mode in /L /C; do
        [ "$mode" = /C ] && { rm -rf clean && deep_tree clean; }
        dir=tree
        [ "$mode" = /C ] && dir=clean
        run out code bash -c "ulimit -c 0 && ulimit -v $limit && exec \"\$0\" /B $mode /Y /Frun.log --json run.json --jobs 1 $dir" "$PURGIX_BIN"
        err=$(cat "$WORK/stderr")
        case $code in
        0) ok=$((ok + 1)) ;;
        1)
            short=$((short + 1))
            check_has "ulimit -v $limit, $mode: says why" "Out of memory" "$out$err"
            ;;
        *) fail "ulimit -v $limit, $mode: ended with $code: $(printf '%s' "$err" | tail -2)" ;;
        esac
        if [ "$mode" = /C ]; then
            left=$(at_bottom clean)
            case $left in
            *notes.txt*) pass ;;
            *) fail "ulimit -v $limit: a file not the game's was deleted (left: $left)" ;;
            esac
            [ "$code" -ne 0 ] || check_eq "ulimit -v $limit: the game cleaned" "notes.txt" "$left"
        fi
    done
done
# The range reaches both ends: runs that had room, runs that had not.
[ "$ok" -gt 0 ] && pass || fail "no run had room enough"
[ "$short" -gt 0 ] && pass || fail "no run ran short"

# The database tool too: under each limit a rebuild, a check and a dump end
# well or with "out of memory" and exit code 1, never by an abort, and the
# database a rebuild was to replace stays whole. A manifest of many games
# makes each of them need room.
for g in $(seq 1 3000); do
    printf 'game: Filler %d\nexe: F%d.EXE\nlength: %d\nmain: 01 02 03 %02X %02X 06\n' \
        "$g" "$g" "$((1000 + g))" "$((g % 256))" "$((g / 256))"
    printf 'verify: 11 12 13 14 15 16\nfiles: f%d.dat\n\n' "$g"
done >many.manifest
"$DBTOOL" build many.manifest many >/dev/null || fail "the many-game database"
ok=0
short=0
for limit in $(seq 5000 500 12000); do
    for command in "build many.manifest many" "check many" "dump many"; do
        run out code bash -c "ulimit -c 0 && ulimit -v $limit && exec \"\$0\" $command" "$DBTOOL"
        case $code in
        0) ok=$((ok + 1)) ;;
        1)
            case "$(cat "$WORK/stderr")" in
            *"out of memory"* | *"error while loading shared libraries"*) short=$((short + 1)) ;;
            *) fail "ulimit -v $limit, $command: exit 1 with: $(tail -2 "$WORK/stderr")" ;;
            esac
            ;;
        127) ;; # too little to load the program at all
        *) fail "ulimit -v $limit, $command: ended with $code: $(tail -2 "$WORK/stderr")" ;;
        esac
    done
    "$DBTOOL" check many >/dev/null 2>&1 || fail "ulimit -v $limit: the database was spoilt"
done
[ "$ok" -gt 0 ] && pass || fail "the database tool never had room enough"
[ "$short" -gt 0 ] && pass || fail "the database tool never ran short"

finish
