#!/usr/bin/env bash
# dump, check and plant read a database of one build. One whose build was
# cut short (its mark still there) is refused, as the scanner refuses it;
# one that another build replaces while it is read (the read held up, by
# strace, at the open of each file) is read again, never given as files of
# two builds.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

# Two databases that differ in every file: the old list of Slate, at the
# start of files0.ovl, is Quill's in the new one.
two_builds
"$DBTOOL" build old.manifest ref-old >/dev/null && "$DBTOOL" dump ref-old >old.dump ||
    fail "old reference"
"$DBTOOL" build new.manifest ref-new >/dev/null && "$DBTOOL" dump ref-new >new.dump ||
    fail "new reference"

# A build cut short: its mark is still there.
"$DBTOOL" build old.manifest marked >/dev/null && : >marked/.purgix-db.building
mark_text=".purgix-db.building: a build of it was cut short"
for cmd in dump check plant; do
    args=(marked)
    [ $cmd = plant ] && args=(marked planted)
    code=0
    "$DBTOOL" $cmd "${args[@]}" >out.txt 2>&1 || code=$?
    check_eq "marked: $cmd exit code" 1 "$code"
    check_has "marked: $cmd says why" "marked: $mark_text" "$(cat out.txt)"
done
check_eq "marked: nothing planted" "" "$(ls planted 2>/dev/null)"

need_strace

for cmd in dump check; do
    for name in purgix.cfg main.ovl verify.ovl files0.ovl; do
        rm -rf db && "$DBTOOL" build old.manifest db >/dev/null || fail "old build"
        rm -f trace.txt
        # The first open of NAME waits 2 s, long after the line that says so.
        # (The leak checker of a sanitized build cannot work under ptrace.)
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -qq -o trace.txt -P "db/$name" -e trace=openat \
            -e inject=openat:delay_enter=2000000:when=1 "$DBTOOL" $cmd db >out.txt 2>err.txt &
        pid=$!
        BACKGROUND+=("$pid")
        waitfor trace.txt "db/$name" || fail "$cmd, $name: never opened"
        "$DBTOOL" build new.manifest db >/dev/null || fail "$cmd, $name: new build"
        code=0
        wait "$pid" || code=$?
        check_eq "$cmd, $name: exit code" 0 "$code"
        case $cmd in
        dump)
            if cmp -s out.txt old.dump || cmp -s out.txt new.dump; then pass; else
                fail "$cmd, $name: a dump of neither build"
                cat out.txt >&2
            fi
            ;;
        check) check_has "$cmd, $name: no problems" "db: no problems found: 2 games" "$(cat out.txt)" ;;
        esac
    done
done
finish
