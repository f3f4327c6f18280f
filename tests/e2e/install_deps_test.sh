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
apt_call="apt-get -o DPkg::Lock::Timeout=300"
install_call="$apt_call install -y -q --no-install-recommends $first_two [DEBIAN_FRONTEND=noninteractive] [as root]"

# Each case on a machine that lacks the first two packages (all of them for
# "all there"): NAME | UID | SUDO | INSTALL FAILURES | EXIT CODE | CALLS (the
# whole log) | a line of the output ("" for none at all).
update_call="$apt_call update -q [DEBIAN_FRONTEND=noninteractive] [as root]"
sudo_call="sudo env DEBIAN_FRONTEND=noninteractive $apt_call install -y -q --no-install-recommends $first_two"
cases=(
    # Everything there: no apt, no word.
    "all there|0|no|0|0||"
    # Root: apt-get, non-interactive, for the missing ones alone; no update.
    "root|0|no|0|0|$install_call|install-deps: installing $first_two"
    # A package the lists do not know: the lists read again once, then the
    # install again; a second failure is the end, the update not repeated.
    "root, unknown|0|no|1|0|$install_call"$'\n'"$update_call"$'\n'"$install_call|install-deps: reading the package lists again (apt-get update)"
    "root, never found|0|no|5|1|$install_call"$'\n'"$update_call"$'\n'"$install_call|install-deps: apt-get could not install: $first_two"
    # A user with sudo that needs no password (sudo -n true tells): through
    # sudo -n, as root.
    "sudo|1000|yes|0|0|sudo true"$'\n'"$sudo_call"$'\n'"${install_call}|install-deps: installing $first_two"
    # A user without it: the line to run, a failure, and no apt-get at all.
    "no sudo|1000|no|0|1||    sudo apt-get install $first_two"
)
for c in "${cases[@]}"; do
    # The whole record, line ends in the calls included.
    IFS='|' read -r -d '' name uid sudo fails want_code want_calls want_line < <(printf '%s' "$c")
    if [ "$name" = "all there" ]; then have=("${all[@]}"); else have=("${some[@]}"); fi
    try "$name" "$uid" "$sudo" "$fails" "${have[@]}"
    check_eq "$name: exit code" "$want_code" "$code"
    check_eq "$name: calls" "$want_calls" "$calls"
    if [ -z "$want_line" ]; then
        check_eq "$name: output" "" "$out"
    else
        grep -qxF -- "$want_line" <<<"$out" && pass || fail "$name: no line [$want_line] in [$out]"
    fi
done
check_has "no sudo: what to do next" "then run make again" "$out"

# Twice in a row on a machine that lacked a package: the second run does
# nothing.
try "root" 0 no 0 "${some[@]}"
out2=$(PATH="$WORK/bin:$PATH" FAKE_UID=0 FAKE_AS=root bash "$script" build 2>&1)
check_eq "second run: output" "" "$out2"
check_eq "second run: no new calls" "$calls" "$(cat calls.txt)"

# The test group holds the build group and the suite's tools.
test_pkgs=$(bash "$script" --print test)
for pkg in "${all[@]}" libgtest-dev tmux python3 man-db jq ansible-core ansible-lint lintian; do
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
