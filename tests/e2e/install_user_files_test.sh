#!/usr/bin/env bash
# make install and make uninstall through the Makefile, as a user runs them:
# a PREFIX with blanks and shell characters in it is one path, and a file the
# user put where an installed one was (a copy, a rewrite, a link of their
# own) outlives the uninstall while everything still as installed goes, and
# a directory a link of the user's leads to keeps its mode.
source "$(dirname "$0")/lib.sh" "$1"
src=$(cd "$(dirname "$0")/../.." && pwd)
unset MAKEFLAGS MFLAGS MAKELEVEL DESTDIR CMAKE_FLAGS CTEST_FLAGS PREFIX JOBS PURGIX
cd "$WORK" || exit 1
mk() { make -C "$src" --no-print-directory BUILD="$BUILD" DEPS=no JOBS=2 "$@"; }

# A command the shell would run if the prefix reached it unquoted.
# step TARGET: make TARGET into $stage under $prefix; a failure is told with
# the end of what it printed.
step() {
    mk "$1" DESTDIR="$stage" PREFIX="$prefix" >"$1.out" 2>&1 && return 0
    fail "make $1 PREFIX=[$prefix]"
    tail -5 "$1.out" >&2
    return 1
}
for prefix in "/opt/my games" "/opt/\`touch $WORK/ran\`" "/opt/it's & \"co\""; do
    stage=$WORK/stage
    rm -rf "$stage" "$WORK/ran"
    dest=$stage$prefix
    step install && pass
    [ -e "$WORK/ran" ] && fail "PREFIX=[$prefix] ran a command" || pass
    [ -x "$dest/lib/purgix/purgix" ] && [ -L "$dest/bin/purgix" ] && pass ||
        fail "PREFIX=[$prefix]: not installed under [$dest]"

    # The user's own files where installed ones were: each must stay.
    echo "my own tool" >"$dest/bin/purgix-db"
    echo "my notes" >>"$dest/share/doc/purgix/README.md"
    rm "$dest/bin/purgix"
    ln -s /bin/true "$dest/bin/purgix"
    cp "$dest/share/man/man1/purgix.1.gz" saved.gz
    printf 'x' >>"$dest/share/man/man1/purgix.1.gz"
    step uninstall && pass
    [ -e "$WORK/ran" ] && fail "uninstall PREFIX=[$prefix] ran a command" || pass
    check_eq "PREFIX=[$prefix]: left after uninstall" "$(printf '%s\n' . ./bin ./bin/purgix \
        ./bin/purgix-db ./share ./share/doc ./share/doc/purgix ./share/doc/purgix/README.md \
        ./share/man ./share/man/man1 ./share/man/man1/purgix.1.gz)" \
        "$(cd "$dest" && find . | sort)"
    check_eq "PREFIX=[$prefix]: own tool kept" "my own tool" "$(cat "$dest/bin/purgix-db" 2>&1)"
    check_eq "PREFIX=[$prefix]: own link kept" /bin/true "$(readlink "$dest/bin/purgix")"
    check_has "PREFIX=[$prefix]: kept files named" "changed since the install" \
        "$(cat uninstall.out)"
done

# A ';' would split the record's lists: refused before anything is placed,
# and not run as a command either.
rm -rf "$WORK/stage" "$WORK/ran"
mk install DESTDIR="$WORK/stage" PREFIX="/opt/a;touch $WORK/ran" >install.out 2>&1 &&
    fail "an install with ';' in PREFIX succeeded" || pass
[ -e "$WORK/ran" ] && fail "PREFIX with ';' ran a command" || pass
check_has "PREFIX with ';': message" "a ';' in DESTDIR or the prefix is not supported" \
    "$(tr -s ' \n' '  ' <install.out)"
[ -e "$WORK/stage" ] && fail "PREFIX with ';': files placed" || pass

# A second install over the first puts back the program's files; the same
# uninstall then takes them all, since they are again as installed.
stage=$WORK/stage2
mkdir "$stage"
mk install DESTDIR="$stage" PREFIX=/usr/local >install.out 2>&1 || fail "first install"
echo "my own tool" >"$stage/usr/local/bin/purgix-db"
mk install DESTDIR="$stage" PREFIX=/usr/local >install.out 2>&1 || fail "second install"
mk uninstall DESTDIR="$stage" PREFIX=/usr/local >uninstall.out 2>&1 || fail "uninstall"
check_eq "left after reinstall and uninstall" "." "$(cd "$stage" && find . | sort)"

# The user's own directory behind a link where share/doc/purgix goes: the
# install puts its files in there, but leaves the directory's mode.
stage=$WORK/stage3
mkdir -p "$stage/usr/local/share/doc" private
chmod 700 private
echo secret >private/diary
ln -s "$WORK/private" "$stage/usr/local/share/doc/purgix"
mk install DESTDIR="$stage" PREFIX=/usr/local >install.out 2>&1 || fail "install over a link"
check_eq "mode of a linked directory" drwx------ "$(stat -c %A private)"
mk uninstall DESTDIR="$stage" PREFIX=/usr/local >uninstall.out 2>&1 || fail "uninstall"
check_eq "left in the linked directory" "$(printf '%s\n' . ./diary)" "$(cd private && find . | sort)"
[ -L "$stage/usr/local/share/doc/purgix" ] && pass || fail "the user's link went"

# A record edited to name what lies outside the destination, directly or by
# way of "..": none of it goes, the destination's own files still do.
stage=$WORK/stage4
mkdir -p "$stage" etc/empty
echo "root:x:0:0" >etc/passwd
mk install DESTDIR="$stage/new" PREFIX=/usr >install.out 2>&1 || fail "install to edit"
record=$(grep -lxF "$stage/new/usr" "$BUILD"/install-records/*/destination.txt)
record=${record%/destination.txt}
printf '%s\n' "$WORK/etc/passwd" "$stage/new/usr/../../../etc/passwd" \
    >>"$record/install_manifest.txt"
printf '%s\n' "$WORK/etc/empty" "$stage/new/usr/bin/../../../../etc/empty" "$WORK/etc" \
    >>"$record/created_dirs.txt"
mk uninstall DESTDIR="$stage/new" PREFIX=/usr >uninstall.out 2>&1 || fail "uninstall edited"
check_eq "outside after an edited record" "$(printf '%s\n' . ./empty ./passwd)" \
    "$(cd etc && find . | sort)"
check_eq "destination after an edited record" "." "$(cd "$stage" && find . | sort)"

finish
