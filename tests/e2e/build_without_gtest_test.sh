#!/usr/bin/env bash
# The front door on a machine without GoogleTest, from a copy of the source
# tree built from scratch: a failed configure leaves nothing that breaks the
# next `make`; `make`, `make demo`, `make install`, `make uninstall` and
# `make package` work; `make test` says what to install and fails.
source "$(dirname "$0")/lib.sh" "$1"
src=$(cd "$(dirname "$0")/../.." && pwd)
cd "$WORK" || exit 1

# The working tree as it is, without any build of it.
mkdir src
tar -C "$src" --exclude='./build*' --exclude=./.git --exclude=./demo -cf - . | tar -C src -xf - ||
    fail "copying the source tree"
b=$WORK/b
# The make that runs the suite must not hand its variables (CMAKE_FLAGS of
# `make asan`, CTEST_FLAGS) or an install destination to ours.
unset MAKEFLAGS MFLAGS MAKELEVEL DESTDIR CMAKE_FLAGS CTEST_FLAGS PREFIX JOBS
# DEPS=no: this machine is to stay one without GoogleTest, and a test must
# not install packages under the rest of the suite.
mk() { make -C "$WORK/src" BUILD="$b" DEPS=no "$@"; }

# A configure that fails: into a directory of its own making, which goes
# with it, then into one that was there, which keeps no cache.
bad=-DCMAKE_CXX_COMPILER=$WORK/no-such-compiler
bad_configure() {
    mk CMAKE_FLAGS="$bad" >"$1" 2>&1 && fail "configure with a missing compiler succeeded"
    check_has "failed configure reported ($1)" "the configure failed" "$(cat "$1")"
}
bad_configure bad-new.out
[ -e "$b" ] && fail "a failed configure left its new build directory" || pass
mkdir "$b"
bad_configure bad-old.out
[ -d "$b" ] && pass || fail "a failed configure removed a build directory it did not make"
[ -e "$b/CMakeCache.txt" ] && fail "a failed configure left its cache" || pass

# The next make configures afresh. GoogleTest hidden from find_package is
# what a machine without the package looks like to the build.
if ! mk CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >build.out 2>&1; then
    fail "make without GoogleTest"
    tail -30 build.out >&2
    finish
    exit 1
fi
check_has "configure says the tests are left out" "GoogleTest not found" "$(tr -s ' \n' '  ' <build.out)"
[ -x "$b/purgix" ] && [ -x "$b/purgix-db" ] && [ -f "$b/purgix.cfg" ] && pass ||
    fail "make built no program, tool or sample database"
ls "$b"/tests_* >/dev/null 2>&1 && fail "unit tests built without GoogleTest" || pass

# make test: the hint on standard error, a failure, and no test run.
code=0
mk test >test.out 2>test.err || code=$?
[ "$code" -ne 0 ] && pass || fail "make test without GoogleTest succeeded"
check_has "make test hint" \
    "make test needs GoogleTest: apt-get install libgtest-dev googletest" "$(cat test.err)"
grep -q "Test project" test.out && fail "make test ran ctest without a suite" || pass

mk demo >demo.out 2>&1 && pass || fail "make demo without GoogleTest"
found=$(result "Games found" "$(cat demo.out)" | head -1)
[ -n "$found" ] && [ "$found" -gt 0 ] && pass || fail "make demo found no games: [$found]"

prefix=$WORK/prefix
mk install PREFIX="$prefix" >install.out 2>&1 && pass || fail "make install without GoogleTest"
"$prefix/bin/purgix" -h >/dev/null && pass || fail "installed purgix -h"
mk uninstall PREFIX="$prefix" >uninstall.out 2>&1 && pass || fail "make uninstall"
[ -e "$prefix" ] && fail "make uninstall left $(cd "$prefix" && find . | head -5)" || pass

mk package >package.out 2>&1 && pass || fail "make package without GoogleTest"
ls "$b"/purgix_*.deb >/dev/null 2>&1 && pass || fail "make package wrote no .deb"

finish
