#!/usr/bin/env bash
# Opening the log: a symbolic link planted under the log's name is never
# followed (the default log stays unopened, a /F name is refused), a file is
# emptied only once it is known to be a regular file, and /F takes a device or
# a FIFO with a reader as it is. The planted link is tried as an unprivileged
# user in a group-writable directory without the sticky bit, where the
# kernel's protected_symlinks guard does not apply.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_slate tree

VICTIM_TEXT="the victim's own words"

# ---- As root: links, FIFOs and devices under the log's name ---------------
mkdir here
echo "$VICTIM_TEXT" >victim.txt
ln -s "$WORK/victim.txt" here/purgix.log
(cd here && "$PURGIX_BIN" /B /L ../tree >out.txt 2>&1)
check_eq "root, default log a link: exit" 0 "$?"
check_eq "root, default log a link: the target keeps its contents" "$VICTIM_TEXT" "$(cat victim.txt)"
[ -L here/purgix.log ] && pass || fail "root, default log a link: the link was replaced"

run out code "$PURGIX_BIN" /B /L "/F$WORK/here/purgix.log" tree
check_eq "root, /F a link: exit" 1 "$code"
check_has "root, /F a link: message" "Fatal error:  Can't open log file  $WORK/here/purgix.log" "$(cat "$WORK/stderr")"
check_eq "root, /F a link: the target keeps its contents" "$VICTIM_TEXT" "$(cat victim.txt)"

# A dangling link creates nothing where it points.
rm here/purgix.log
ln -s "$WORK/made-through-link" here/purgix.log
(cd here && "$PURGIX_BIN" /B /L ../tree >/dev/null 2>&1)
[ -e made-through-link ] && fail "dangling link: a file was created through it" || pass

# The default log as a FIFO: not a regular file, so not taken, and the open
# never waits for a reader.
rm here/purgix.log
mkfifo here/purgix.log
(cd here && timeout 20 "$PURGIX_BIN" /B /L ../tree >out.txt 2>&1)
check_eq "default log a FIFO: exit" 0 "$?"
check_has "default log a FIFO: the search ran" "Games found         : 1" "$(cat here/out.txt)"

# /F names a FIFO with a reader: the log goes into it.
# The reader may not have opened its end yet, and a FIFO without one is
# refused: try again until it has (the reader gives up after 30 s).
timeout 30 cat here/purgix.log >fifo-read.txt &
reader=$!
for _ in $(seq 50); do
    run out code timeout 20 "$PURGIX_BIN" /B /L "/F$WORK/here/purgix.log" tree
    [ "$code" -eq 0 ] && break
    sleep 0.1
done
wait "$reader"
check_eq "/F a FIFO with a reader: exit" 0 "$code"
check_has "/F a FIFO with a reader: the log came through" "SEARCH FINAL RESULTS" "$(cat fifo-read.txt)"
[ -p here/purgix.log ] && pass || fail "/F a FIFO: the FIFO was removed"

# /F names a device: taken as it is, never removed.
run out code "$PURGIX_BIN" /B /L /F/dev/null tree
check_eq "/F /dev/null: exit" 0 "$code"
[ -c /dev/null ] && pass || fail "/F /dev/null: the device was removed"

# A regular file is still emptied: a log from an earlier run is replaced.
rm here/purgix.log
printf 'an earlier run\n%.0s' $(seq 100) >here/purgix.log
(cd here && "$PURGIX_BIN" /B /L ../tree >/dev/null 2>&1)
case "$(cat here/purgix.log)" in
*"an earlier run"*) fail "regular log: the earlier run was not emptied" ;;
*"PURGIX log file."*) pass ;;
*) fail "regular log: no new log" ;;
esac

# ---- As an unprivileged user in a shared directory ------------------------
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the planted-link cases as another user need root to set up"
elif ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1 ||
    ! getent group nogroup >/dev/null; then
    echo "SKIP: no setpriv, or no nobody/nogroup"
else
    as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
    chmod 755 "$WORK"
    chmod -R a+rX "$WORK/db" "$WORK/tree"
    # The victim's own file, which the victim may write; the shared directory
    # is writable by the victim's group, not sticky, and the link in it is
    # someone else's.
    mkdir shared
    chgrp nogroup shared
    chmod 0775 shared
    echo "$VICTIM_TEXT" >mine.txt
    chown nobody:nogroup mine.txt
    chmod 0644 mine.txt
    ln -s "$WORK/mine.txt" shared/purgix.log
    if ! as_user test -w shared; then
        echo "SKIP: nobody cannot write the shared directory here"
    else
        out=$(cd shared && as_user "$PURGIX_BIN" /B /L ../tree 2>&1)
        check_eq "nobody, default log a link: exit" 0 "$?"
        check_has "nobody, default log a link: the search ran" "Games found         : 1" "$out"
        check_eq "nobody, default log a link: the target keeps its contents" "$VICTIM_TEXT" \
            "$(cat mine.txt)"

        # The full screen refused (no terminal): the link is not followed either.
        (cd shared && setsid -w env TERM=xterm setpriv --reuid=nobody --regid=nogroup \
            --clear-groups -- "$PURGIX_BIN" ../tree </dev/null >/dev/null 2>&1)
        check_eq "nobody, screen refused: exit" 1 "$?"
        check_eq "nobody, screen refused: the target keeps its contents" "$VICTIM_TEXT" \
            "$(cat mine.txt)"

        out=$(as_user "$PURGIX_BIN" /B /L "/F$WORK/shared/purgix.log" tree 2>&1)
        check_eq "nobody, /F a link: exit" 1 "$?"
        check_has "nobody, /F a link: message" \
            "Fatal error:  Can't open log file  $WORK/shared/purgix.log" "$out"
        check_eq "nobody, /F a link: the target keeps its contents" "$VICTIM_TEXT" \
            "$(cat mine.txt)"
        [ -L shared/purgix.log ] && pass || fail "nobody: the planted link was replaced"
    fi
fi

finish
