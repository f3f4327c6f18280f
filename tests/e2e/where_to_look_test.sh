#!/usr/bin/env bash
# Where the walk looks: --skip (repeatable, by identity, nested), the search
# path's own file system alone with --one-file-system (a tmpfs mounted inside
# the tree, root only), and --verbose naming each directory passed over on
# standard error, the exit status unchanged.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"
cat >games.manifest <<'M'
game: Copper Isle
exe: COPPER.EXE
length: 2400
main: 31 32 33 34 35 36
verify: 41 42 43 44 45 46
files: copper.dat
M
setup_games seed

# tree: a game at each of five places.
for d in g1 a/g2 a/b/g3 a/b/c/g4 z/g5; do
    mkdir -p "tree/$d" && cp -r seed/COPPER/. "tree/$d/"
done
ln -s a tree/alias

# found LOG: the directories of the games the log holds, sorted.
found() { tr -d '\r' <"$1" | sed -n 's|^Game found *: tree/\(.*\)/COPPER.EXE$|\1|p' | sort | paste -sd ' '; }

run out code "$PURGIX_BIN" /B /L /Fall.log tree
check_eq "no skip: all five" "a/b/c/g4 a/b/g3 a/g2 g1 z/g5" "$(found all.log)"

# ---- --skip -----------------------------------------------------------------
while IFS='|' read -r name args expected; do
    # shellcheck disable=SC2086
    run out code "$PURGIX_BIN" /B /L /Fskip.log $args tree
    check_eq "$name: exit" 0 "$code"
    check_eq "$name: games" "$expected" "$(found skip.log)"
    check_eq "$name: nothing on standard error" "" "$(cat "$WORK/stderr")"
    # shellcheck disable=SC2086
    case "$out" in *"Games found         : $(set -- $expected && echo $#)"*) pass ;;
    *) fail "$name: the results count another number of games" ;; esac
done <<'CASES'
a nested directory|--skip tree/a/b|a/g2 g1 z/g5
repeated|--skip tree/a/b/c --skip=tree/z|a/b/g3 a/g2 g1
inside a skipped one|--skip tree/a --skip tree/a/b/c|g1 z/g5
the same twice|--skip tree/g1 --skip tree/g1|a/b/c/g4 a/b/g3 a/g2 z/g5
by another path|--skip tree/alias/b|a/g2 g1 z/g5
by a path with dots|--skip tree/z/../a/./b/c|a/b/g3 a/g2 g1 z/g5
the search path itself|--skip tree|
CASES
# The identity is taken at start: a skipped directory moved away and another
# put in its place under that name is searched.
mkdir -p moved && cp -r tree moved/tree
run out code "$PURGIX_BIN" /B /L /Fmoved.log --skip tree/a/b moved/tree
check_eq "another tree's directory of the same name: searched" "5" \
    "$(tr -d '\r' <moved.log | grep -c 'Game found')"
run out code "$PURGIX_BIN" /B /L --skip tree/nowhere tree
check_eq "missing skip directory: exit" 1 "$code"
check_eq "missing skip directory: message" $'\aFatal error:  Can\'t find skip directory  tree/nowhere' \
    "$(cat "$WORK/stderr")"
run out code "$PURGIX_BIN" /B /L --skip tree/g1/COPPER.EXE tree
check_eq "a file as skip directory: exit" 1 "$code"

# ---- --verbose: each directory passed over, named safely ---------------------
# Permissions do not bind root: the unreadable cases run as nobody.
if ! can_drop_privileges; then
    echo "SKIP: unreadable directories: no unprivileged user to run as"
else
    cp -r tree vtree
    evil=$'bad\e[2J\nname'
    mkdir -p vtree/locked/inner "vtree/$evil"
    chmod -R a+rX vtree
    chmod 0 vtree/locked "vtree/$evil"
    chmod 777 "$WORK"
    as_user "$PURGIX_BIN" /B /L /F/dev/null --verbose vtree >verbose.out 2>verbose.err </dev/null
    check_eq "--verbose: exit unchanged" 0 "$?"
    check_eq "--verbose: each one named with its reason" \
        "purgix: cannot read vtree/bad?[2J?name: Permission denied
purgix: cannot read vtree/locked: Permission denied" "$(sort verbose.err)"
    check_has "--verbose: the search went on" "Games found         : 5" "$(cat verbose.out)"
    grep -q 'cannot read' verbose.out && fail "--verbose: a report on standard output" || pass
    as_user "$PURGIX_BIN" /B /L /F/dev/null vtree >quiet.out 2>quiet.err </dev/null
    check_eq "without --verbose: exit" 0 "$?"
    check_eq "without --verbose: nothing on standard error" "" "$(cat quiet.err)"
    # A search path that may be entered but not listed.
    mkdir xonly && chmod 111 xonly
    as_user "$PURGIX_BIN" /B /L /F/dev/null --verbose xonly/ >/dev/null 2>root.err </dev/null
    check_eq "--verbose, the search path unreadable: exit" 0 "$?"
    check_eq "--verbose, the search path unreadable" \
        "purgix: cannot read xonly: Permission denied" "$(cat root.err)"
    chmod 755 "$WORK"
    chmod 755 vtree/locked "vtree/$evil"
fi

# ---- --one-file-system: a tmpfs inside the tree is not entered -------------
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: --one-file-system: mounting a tmpfs needs root"
elif ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: --one-file-system: no mount namespace to mount in (unshare -m failed)"
else
    mkdir -p tree/a/mnt
    out=$(PURGIX_BIN=$PURGIX_BIN timeout 120 unshare -m --propagation private bash -c "
        cd '$WORK' && mount -t tmpfs -o size=1m tmpfs tree/a/mnt || exit 99
        mkdir -p tree/a/mnt/deep/g6 && cp -r seed/COPPER/. tree/a/mnt/deep/g6/
        \"\$PURGIX_BIN\" /B /L /Fcross.log tree >/dev/null || exit 98
        \"\$PURGIX_BIN\" /B /L /Fxdev.log --one-file-system tree || exit 97
        \"\$PURGIX_BIN\" /B /L /Finside.log --one-file-system tree/a/mnt >/dev/null" 2>"$WORK/stderr" </dev/null)
    code=$?
    if [ "$code" -eq 99 ]; then
        echo "SKIP: --one-file-system: mounting a tmpfs failed: $(cat "$WORK/stderr")"
    else
        [ "$code" -eq 0 ] || echo "standard error of the failed run: $(cat "$WORK/stderr")"
        check_eq "--one-file-system: exit" 0 "$code"
        check_eq "without it: the tmpfs is crossed" "a/b/c/g4 a/b/g3 a/g2 a/mnt/deep/g6 g1 z/g5" \
            "$(found cross.log)"
        check_eq "with it: the tmpfs is not entered" "a/b/c/g4 a/b/g3 a/g2 g1 z/g5" "$(found xdev.log)"
        check_has "with it: five games" "Games found         : 5" "$out"
        check_eq "with it, the tmpfs as the search path: searched" "1" \
            "$(tr -d '\r' <inside.log | grep -c 'Game found')"
    fi
fi

finish
