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

# ---- Files put under the name for this run to fill ------------------------
# In a directory others may write, a hard link at the name would take the log
# (or the report) into the file it names, and another user's file in a
# sticky one (/tmp) may have been put there to be filled. Neither is
# written: the default log stays unopened, a name given is refused. In a
# directory of one's own, a hard-linked log is taken as before.
echo "$VICTIM_TEXT" >victim.txt
mkdir -m 0777 open
ln victim.txt open/purgix.log
(cd open && "$PURGIX_BIN" /B /L ../tree >out.txt 2>&1)
check_eq "default log a hard link: exit" 0 "$?"
check_eq "default log a hard link: the other name keeps its contents" "$VICTIM_TEXT" "$(cat victim.txt)"
for option in "/F$WORK/open/purgix.log" "--json=$WORK/open/purgix.log"; do
    run out code "$PURGIX_BIN" /B /L /F/dev/null "$option" tree
    check_eq "$option, a hard link: exit" 1 "$code"
    check_has "$option, a hard link: why" "has other names (hard links)" "$(cat "$WORK/stderr")"
    check_eq "$option, a hard link: the other name keeps its contents" "$VICTIM_TEXT" \
        "$(cat victim.txt)"
done
rm -f here/purgix.log && ln victim.txt here/purgix.log
run out code "$PURGIX_BIN" /B /L "/F$WORK/here/purgix.log" tree
check_eq "a hard link in one's own directory: exit" 0 "$code"
check_has "a hard link in one's own directory: the log" "PURGIX log file." "$(cat victim.txt)"
rm here/purgix.log
if id nobody >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    mkdir -m 1777 sticky
    echo "$VICTIM_TEXT" >sticky/purgix.log
    chown nobody sticky/purgix.log && chmod 666 sticky/purgix.log
    (cd sticky && "$PURGIX_BIN" /B /L ../tree >out.txt 2>&1)
    check_eq "sticky, another's default log: exit" 0 "$?"
    check_eq "sticky, another's default log: not filled" "$VICTIM_TEXT" "$(cat sticky/purgix.log)"
    run out code "$PURGIX_BIN" /B /L "/F$WORK/sticky/purgix.log" tree
    check_eq "sticky, another's /F file: exit" 1 "$code"
    check_has "sticky, another's /F file: why" "belongs to another user" "$(cat "$WORK/stderr")"
    check_eq "sticky, another's /F file: not filled" "$VICTIM_TEXT" "$(cat sticky/purgix.log)"
    # One's own file there is taken as before.
    chown root sticky/purgix.log
    run out code "$PURGIX_BIN" /B /L "/F$WORK/sticky/purgix.log" tree
    check_eq "sticky, one's own /F file: exit" 0 "$code"
    check_has "sticky, one's own /F file: the log" "PURGIX log file." "$(cat sticky/purgix.log)"
fi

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
