#!/usr/bin/env bash
# An installed tree: its layout, the program finding the sample database
# through the bin/ link, PURGIX winning over it, the manual pages, and a
# search of a planted tree with nothing but the installed files.
source "$(dirname "$0")/lib.sh" "$1"
need_tools man
src=$(cd "$(dirname "$0")/../.." && pwd)
unset PURGIX
cd "$WORK" || exit 1

# Installed under a closed umask, as a careful root might have it: the
# program's own directories must still open to every user. One directory on
# the way is there before, so uninstall must leave it.
prefix=$WORK/prefix
mkdir -p "$prefix/share/man/man1"
if ! (umask 077 && cmake --install "$BUILD" --prefix "$prefix") >install.out 2>&1; then
    fail "cmake --install"
    cat install.out >&2
    finish
    exit 1
fi

for f in lib/purgix/purgix bin/purgix-db; do
    [ -f "$prefix/$f" ] && [ -x "$prefix/$f" ] && pass || fail "$f is not an executable file"
done
[ -L "$prefix/bin/purgix" ] && pass || fail "bin/purgix is not a symbolic link"
check_eq "bin/purgix link" "../lib/purgix/purgix" "$(readlink "$prefix/bin/purgix")"
for f in lib/purgix/purgix.cfg lib/purgix/main.ovl lib/purgix/verify.ovl \
    share/man/man1/purgix.1.gz share/man/man1/purgix-db.1.gz share/doc/purgix/copyright \
    share/doc/purgix/README.md share/doc/purgix/CHANGELOG.md share/doc/purgix/docs/install.md; do
    [ -f "$prefix/$f" ] && pass || fail "$f not installed"
done
for f in share/man/man1/purgix.1 share/man/man1/purgix-db.1; do
    [ -e "$prefix/$f" ] && fail "$f installed uncompressed" || pass
done

# The manual pages as Debian policy has them: gzip -9n, so no name and no
# time in the header (flags 0, mtime 0) and the best-compression mark (2).
for page in purgix purgix-db; do
    gz=$prefix/share/man/man1/$page.1.gz
    gzip -t "$gz" 2>/dev/null && pass || fail "$page.1.gz is not gzip data"
    check_eq "$page.1.gz header" "1f 8b 08 00 00 00 00 00 02" \
        "$(od -An -tx1 -N9 "$gz" | xargs)"
    cmp -s <(gzip -dc "$gz") "$src/man/$page.1" && pass || fail "$page.1.gz is not man/$page.1"
done

# The licence in Debian's machine-readable copyright form, its text the one
# of LICENSE.
copyright=$prefix/share/doc/purgix/copyright
check_eq "copyright header" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(head -1 "$copyright")"
for field in "Files: *" "Copyright: 2026 The PURGIX authors" "License: Expat"; do
    grep -qxF "$field" "$copyright" && pass || fail "copyright has no line [$field]"
done
check_eq "copyright licence text" "$(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE")" \
    "$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')"
grep -q "Copyright (c) 2026 The PURGIX authors" "$src/LICENSE" && pass ||
    fail "LICENSE does not name The PURGIX authors"
for d in lib/purgix share/doc/purgix share/doc/purgix/docs; do
    check_eq "mode of $d" drwxr-xr-x "$(stat -c %A "$prefix/$d")"
done
# Every overlay the build wrote goes along, or the program fails on the
# first game whose names live in a missing one.
for f in "$BUILD"/files*.ovl; do
    [ -e "$f" ] || continue
    cmp -s "$f" "$prefix/lib/purgix/${f##*/}" && pass || fail "${f##*/} not installed as built"
done
# The tree is a copy: the installed program must not lean on the build tree.
grep -q "$BUILD" <(cd "$prefix" && find . -type l -exec readlink {} +) &&
    fail "a link points into the build tree" || pass

usage_head=$'\nPURGIX - The Vorlank, Version 1.1.
PURGIX [search path] [/S] [/C] [/L] [/B] [/Y] [/?] [/Flogfile] [/Xexclude]'

# PURGIX unset: the header is found only if the link resolves to lib/purgix/.
# Started by path, from PATH (argument 0 then holds no directory at all) and
# from a link of the user's own elsewhere.
mkdir elsewhere
ln -s "$prefix/bin/purgix" elsewhere/games-tool
while IFS='|' read -r label cmd; do
    # shellcheck disable=SC2086
    run out code env PATH="$prefix/bin:$PATH" $cmd "/?"
    check_eq "usage exit code, $label" 0 "$code"
    check_has "usage text, $label" "$usage_head" "$out"
done <<CASES
by path|$prefix/bin/purgix
from PATH|purgix
through a second link|$WORK/elsewhere/games-tool
CASES
[ -e purgix.log ] && fail "help created purgix.log" || pass
# The same without /proc (a chroot or container that has none mounted): the
# program is found from argument 0, through PATH and its links, never in the
# working directory, which here holds a damaged database of someone else's.
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: without /proc: hiding /proc needs root"
elif ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: without /proc: no mount namespace (unshare -m failed)"
elif grep -q '^PURGIX_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "SKIP: without /proc: the sanitizers of this build need /proc themselves"
else
    mkdir planted
    printf 'not a database' >planted/purgix.cfg
    : >planted/main.ovl
    while IFS='|' read -r label cmd; do
        out=$(cd planted && PATH="$prefix/bin:$PATH" unshare -m --propagation private \
            sh -c 'mount -t tmpfs -o size=64k tmpfs /proc || exit 99; exec "$@"' sh $cmd "/?" \
            2>"$WORK/stderr" </dev/null)
        code=$?
        if [ "$code" -eq 99 ]; then
            echo "SKIP: without /proc, $label: mounting over /proc failed"
            continue
        fi
        check_eq "usage exit code without /proc, $label" 0 "$code"
        check_has "usage text without /proc, $label" "$usage_head" "$out"
        check_eq "nothing on standard error without /proc, $label" "" "$(cat "$WORK/stderr")"
    done <<CASES
by path|$prefix/bin/purgix
from PATH|purgix
through a second link|$WORK/elsewhere/games-tool
CASES
fi

# An empty PURGIX counts as unset.
PURGIX='' run out code "$prefix/bin/purgix" -h
check_eq "empty PURGIX exit code" 0 "$code"
# A set PURGIX wins: no quiet fall-back to the sample beside the program.
mkdir nodb
PURGIX=$WORK/nodb run out code "$prefix/bin/purgix" -h
check_eq "PURGIX without a database, exit code" 1 "$code"
check_has "PURGIX without a database, message" "Fatal error: can't open config file" "$(cat "$WORK/stderr")"
# A database of the user's own, named with and without the trailing slash.
mkdir mydb
cp "$prefix"/lib/purgix/*.cfg "$prefix"/lib/purgix/*.ovl mydb/
for dir in "$WORK/mydb" "$WORK/mydb/"; do
    PURGIX=$dir run out code "$prefix/bin/purgix" -h
    check_eq "PURGIX=$dir exit code" 0 "$code"
done

# The installed manual pages render cleanly, carry the program's version and
# give a heading to every switch of the usage text and every command of the
# tool's help, so neither can grow a feature the pages leave out.
if command -v man >/dev/null; then
    for page in purgix purgix-db; do
        file=$prefix/share/man/man1/$page.1.gz
        warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
        check_eq "man warnings of $page" "" "$warnings"
        text=$(MANWIDTH=80 man -l "$file" 2>/dev/null)
        for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
            check_has "$page section $section" "$section" "$text"
        done
        check_has "$page version" "purgix 1.1" "$text"
    done
    text=$(MANWIDTH=80 man -l "$prefix/share/man/man1/purgix.1.gz" 2>/dev/null)
    for section in OPTIONS ENVIRONMENT FILES; do
        check_has "purgix section $section" "$section" "$text"
    done
    run usage code "$prefix/bin/purgix" "/?"
    mapfile -t switches < <(printf '%s\n' "$usage" | grep '^PURGIX \[' | grep -o '\[/.' | cut -c2-)
    [ "${#switches[@]}" -ge 8 ] && pass || fail "switches of the usage text: [${switches[*]}]"
    for switch in "${switches[@]}" /H; do
        re=${switch/\?/\\?}
        printf '%s\n' "$text" | grep -qE "^ {7}(/[^ ,]*, )*$re" && pass ||
            fail "purgix page has no heading for $switch"
    done
    for word in PURGIX purgix.log purgix.cfg 128+N; do
        check_has "purgix page names $word" "$word" "$text"
    done
    # Every long option of --help: a heading of its own, a place in the
    # SYNOPSIS and a row in the README's table.
    run help code "$prefix/bin/purgix" --help
    mapfile -t longs < <(printf '%s\n' "$help" | grep -oE '^--[a-z][a-z-]*')
    [ "${#longs[@]}" -ge 9 ] && pass || fail "long options of --help: [${longs[*]}]"
    synopsis=$(printf '%s\n' "$text" | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' | tr -s ' \n' ' ')
    for option in "${longs[@]}"; do
        printf '%s\n' "$text" | grep -qE "^ {7}$option( |,|\$)" && pass ||
            fail "purgix page has no heading for $option"
        case "$option" in --help | --version) continue ;; esac
        grep -qE -- "\[$option[] ]" <<<"$synopsis" && pass ||
            fail "purgix SYNOPSIS lacks $option"
        grep -qE -- "^\| \`$option( [A-Z]+)?\` \|" "$src/README.md" && pass ||
            fail "README's table of long options lacks $option"
    done
    text=$(MANWIDTH=80 man -l "$prefix/share/man/man1/purgix-db.1.gz" 2>/dev/null)
    run help code "$prefix/bin/purgix-db" --help
    commands=$(printf '%s\n' "$help" | sed -n 's/^  \(-*[a-z][a-z-]*\).*/\1/p')
    [ "$(wc -w <<<"$commands")" -ge 6 ] && pass || fail "commands of purgix-db --help: [$commands]"
    for command in $commands; do
        printf '%s\n' "$text" | grep -qE "^ {7}$command( |,|\$)" && pass ||
            fail "purgix-db page has no heading for $command"
    done
else
    fail "man is not installed (Debian packages man-db and groff-base)"
fi

# A search with nothing but the installed files: plant the sample database's
# games, then search and log them.
run out code "$prefix/bin/purgix-db" plant "$prefix/lib/purgix" tree
if [ "$code" -ne 0 ] && grep -qi "unknown command" "$WORK/stderr" <(printf '%s' "$out"); then
    echo "SKIP: this purgix-db has no plant command yet; planted search not tried"
else
    check_eq "plant exit code" 0 "$code"
    cat "$WORK/stderr" >&2
    run out code "$prefix/bin/purgix" tree /B /L
    check_eq "installed search exit code" 0 "$code"
    found=$(printf '%s\n' "$out" | sed -n 's/^Games found *: *//p')
    [ -n "$found" ] && [ "$found" -gt 0 ] && pass ||
        fail "installed search found no games: [$found]"
    [ -s purgix.log ] && pass || fail "the installed search wrote no log"
fi

# make uninstall: exactly the files the install placed go, then the
# directories it made once empty; what was there before, or was added since,
# stays. The install's record is found by the destination it names.
record=$(grep -lxF "$prefix" "$BUILD"/install-records/*/destination.txt 2>/dev/null)
record=${record%/destination.txt}
if [ -z "$record" ]; then
    fail "the install left no record in $BUILD/install-records"
else
    check_eq "recorded files are the installed ones" \
        "$(cd "$prefix" && find . \( -type f -o -type l \) | sed "s|^\.|$prefix|" | sort)" \
        "$(sort "$record/install_manifest.txt")"
fi
mkdir -p "$prefix/share/doc/other"
echo mine >"$prefix/share/doc/other/notes"
echo mine >"$prefix/bin/mytool"
unset MAKEFLAGS MFLAGS MAKELEVEL DESTDIR CMAKE_FLAGS CTEST_FLAGS PREFIX JOBS
uninstall() { make -C "$src" --no-print-directory uninstall BUILD="$BUILD" PREFIX="$prefix"; }
if uninstall >uninstall.out 2>&1; then
    pass
else
    fail "make uninstall"
    cat uninstall.out >&2
fi
check_eq "left after uninstall" "$(printf '%s\n' . ./bin ./bin/mytool ./share ./share/doc \
    ./share/doc/other ./share/doc/other/notes ./share/man ./share/man/man1)" \
    "$(cd "$prefix" && find . | sort)"
if [ -n "$record" ] && [ -e "$record" ]; then
    fail "uninstall kept its record"
    rm -rf "$record"
else
    pass
fi
# Nothing recorded any more: said, and a failure.
uninstall >uninstall2.out 2>&1 && fail "a second uninstall succeeded" || pass
check_has "second uninstall message" "nothing installed in $prefix" "$(tr -s ' \n' '  ' <uninstall2.out)"

finish
