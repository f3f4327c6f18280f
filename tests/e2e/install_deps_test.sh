#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg-query, apt-get, sudo and id
# on PATH: nothing done when all is there, apt-get as root (the lists read
# again once when a package is not found), sudo -n for a user who may, and
# otherwise the one line to run and a failure. The docs' copy of the list is
# the script's.
source "$(dirname "$0")/lib.sh" "$1"
src=$(cd "$(dirname "$0")/../.." && pwd)
script=$src/scripts/install-deps
cd "$WORK" || exit 1

mkdir bin
# dpkg-query -W -f=FORMAT PKG...: "ii  PKG" for each package in installed.txt.
cat >bin/dpkg-query <<'SH'
#!/bin/sh
shift 2
for p in "$@"; do
    if grep -qx "$p" "$FAKE/installed.txt"; then echo "ii  $p"; else echo "no packages found matching $p" >&2; fi
done
SH
# apt-get: logs its call; "install" fails while fail-installs holds a number
# above 0 (an unknown package), "update" counts itself.
cat >bin/apt-get <<'SH'
#!/bin/sh
echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}] [as $FAKE_AS]" >>"$FAKE/calls.txt"
verb=
for a in "$@"; do case "$a" in update | install) verb=$a; break ;; esac; done
case "$verb" in
update) exit 0 ;;
install)
    n=$(cat "$FAKE/fail-installs" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then
        echo $((n - 1)) >"$FAKE/fail-installs"
        echo "E: Unable to locate package" >&2
        exit 100
    fi
    for p in "$@"; do case "$p" in -* | install | DPkg::*) ;; *) echo "$p" >>"$FAKE/installed.txt" ;; esac; done
    ;;
esac
SH
# sudo -n CMD...: works only when sudo-ok exists, and runs CMD "as root".
cat >bin/sudo <<'SH'
#!/bin/sh
[ -e "$FAKE/sudo-ok" ] || { echo "sudo: a password is required" >&2; exit 1; }
[ "$1" = -n ] && shift
echo "sudo $*" >>"$FAKE/calls.txt"
FAKE_AS=root exec "$@"
SH
cat >bin/id <<'SH'
#!/bin/sh
echo "$FAKE_UID"
SH
chmod +x bin/*
export FAKE=$WORK

# case NAME UID SUDO FAILS INSTALLED...: a fresh machine holding INSTALLED,
# then the script for the build group; its code, output and calls.
try() {
    local uid=$2 sudo=$3 fails=$4
    shift 4
    printf '%s\n' "$@" >installed.txt
    rm -f calls.txt sudo-ok fail-installs
    [ "$sudo" = yes ] && : >sudo-ok
    echo "$fails" >fail-installs
    code=0
    out=$(PATH="$WORK/bin:$PATH" FAKE_UID=$uid FAKE_AS=$( [ "$uid" = 0 ] && echo root || echo user) \
        bash "$script" build 2>&1) || code=$?
    calls=$(cat calls.txt 2>/dev/null)
}

build_pkgs=$(bash "$script" --print build | sed 's/^apt-get install //')
read -ra all <<<"$build_pkgs"
some=("${all[@]:2}") # the first two missing
first_two="${all[0]} ${all[1]}"

# Everything there: no apt, no word.
try "all there" 0 no 0 "${all[@]}"
check_eq "all there: exit code" 0 "$code"
check_eq "all there: output" "" "$out"
check_eq "all there: calls" "" "$calls"

# Root: apt-get, non-interactive, for the missing ones alone; no update.
try "root" 0 no 0 "${some[@]}"
check_eq "root: exit code" 0 "$code"
check_eq "root: calls" \
    "apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends $first_two [DEBIAN_FRONTEND=noninteractive] [as root]" \
    "$calls"
check_has "root: says what it installs" "installing $first_two" "$out"

# Root, a package the lists do not know: update once, then install again;
# a second failure is the end, with the update not repeated.
try "root, unknown" 0 no 1 "${some[@]}"
check_eq "root, unknown: exit code" 0 "$code"
check_eq "root, unknown: calls" \
    "$(printf '%s\n' \
        "apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends $first_two [DEBIAN_FRONTEND=noninteractive] [as root]" \
        "apt-get -o DPkg::Lock::Timeout=300 update -q [DEBIAN_FRONTEND=noninteractive] [as root]" \
        "apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends $first_two [DEBIAN_FRONTEND=noninteractive] [as root]")" \
    "$calls"
try "root, never found" 0 no 5 "${some[@]}"
check_eq "root, never found: exit code" 1 "$code"
check_has "root, never found: message" "apt-get could not install: $first_two" "$out"
check_eq "root, never found: one update" 1 "$(grep -c ' update ' <<<"$calls")"

# A user with sudo that needs no password: through sudo -n.
try "sudo" 1000 yes 0 "${some[@]}"
check_eq "sudo: exit code" 0 "$code"
check_has "sudo: through sudo" "sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install" "$calls"
check_has "sudo: apt-get as root" "[as root]" "$calls"

# A user without it: the line to run, a failure, and no apt-get at all.
try "no sudo" 1000 no 0 "${some[@]}"
check_eq "no sudo: exit code" 1 "$code"
check_has "no sudo: the line to run" "    sudo apt-get install $first_two" "$out"
check_has "no sudo: what to do next" "then run make again" "$out"
check_eq "no sudo: calls" "" "$calls"

# Twice in a row on a machine that lacked a package: the second run does
# nothing.
try "root" 0 no 0 "${some[@]}"
out2=$(PATH="$WORK/bin:$PATH" FAKE_UID=0 FAKE_AS=root bash "$script" build 2>&1)
check_eq "second run: output" "" "$out2"
check_eq "second run: no new calls" "$calls" "$(cat calls.txt)"

# The test group holds the build group and the suite's tools.
test_pkgs=$(bash "$script" --print test)
for pkg in "${all[@]}" libgtest-dev tmux python3 man-db jq ansible-core lintian; do
    check_has "test group holds $pkg" " $pkg" "$test_pkgs"
done
code=0
bash "$script" nonsense >/dev/null 2>&1 || code=$?
check_eq "unknown group: exit code" 2 "$code"

# The copy-paste lines of the docs are the script's own.
for group in build test ci; do
    line=$(bash "$script" --print "$group")
    tr -s ' \\\n' ' ' <"$src/docs/install.md" | grep -qF -- "$line" && pass ||
        fail "docs/install.md lacks the $group line [$line]"
done

finish
