#!/usr/bin/env bash
# Arguments that begin with '/': switches only at two characters or as /F and
# /X, every other one a path that must exist; "--" and "//" to name paths
# that look like switches; and the warning given to root about a database
# that another user can change.
source "$(dirname "$0")/lib.sh" "$1"
BELL=$'\a'
cd "$WORK"

# A game of its own stamps, planted only here: should a mistyped switch ever
# turn into a clean of '/', nothing outside this directory could match it,
# and the game left standing below shows whether anything was cleaned.
cat >games.manifest <<'M'
game: Slate Harbour
exe: SLATE.EXE
length: 30117
main: A7 19 5E C2 0B 3D
verify: 64 F1 28 9A D3 07
files: slate.dat slate.cfg
M
setup_games tree
game_files() { ls "$WORK/tree/SLATE" 2>/dev/null | tr '\n' ' '; }
planted=$(game_files)
[ -n "$planted" ] && pass || fail "the game was planted"

# output: what the last run wrote to either stream.
output() { printf '%s%s' "$out" "$(cat "$WORK/stderr")"; }

# Mistyped switches and other '/' arguments: each is a search path that does
# not exist. A bound on the time keeps a broken rule from searching all of '/'.
while IFS='|' read -r args shown; do
    # shellcheck disable=SC2086
    run out code timeout 60 "$PURGIX_BIN" $args
    check_eq "exit code of [$args]" 1 "$code"
    check_has "message of [$args]" "${BELL}Fatal error:  Can't find search path  $shown" "$(output)"
    case "$(output)" in *"Searching"* | *"Total files checked"*) fail "[$args] searched" ;; *) pass ;; esac
done <<'CASES'
/B /L /Y /cgames|/cgames
/B /L /Y /yard|/yard
/B /L /Y /sgames|/sgames
/B /Y /cgames /L|/cgames
/L /B /Sxyz|/Sxyz
/B /L /Y /no-such-purgix-dir/games|/no-such-purgix-dir/games
/B /L -- /B|/B
/B /L -- -y|-y
CASES
check_eq "nothing cleaned by a mistyped switch" "$planted" "$(game_files)"

# An empty argument is a path that names nothing, never the root.
run out code timeout 60 "$PURGIX_BIN" /B /L /Y ""
check_eq "empty argument exit" 1 "$code"
check_has "empty argument message" "${BELL}Fatal error:  Can't find search path  " "$(output)"
case "$(output)" in *"Searching"*) fail "an empty argument searched" ;; *) pass ;; esac

# Two characters are still a switch, the unknown ones refused by name.
run out code "$PURGIX_BIN" /B /L /q tree
check_eq "two-character unknown switch exit" 1 "$code"
check_has "two-character unknown switch" "Fatal error:  Unknown switch  /q" "$(output)"

# A lone '/' is the root, tested as a path; here a later path replaces it.
run out code "$PURGIX_BIN" / /B /L tree
check_eq "lone / then a path: exit" 0 "$code"
check_eq "lone / then a path: the later one searched" 1 "$(result "Games found" "$out")"
run out code "$PURGIX_BIN" / '/?'
check_eq "lone / with help: exit" 0 "$code"
check_has "lone / with help: usage" "PURGIX [search path]" "$out"

# /F takes the rest as the log's name; "--" makes a '-' name a path.
mkdir ./-games
"$DBTOOL" plant games.manifest ./-games/in >/dev/null || fail "plant in -games"
rm -f purgix.log
run out code "$PURGIX_BIN" /B /L /Fnamed.log -- -games
check_eq "/Fname with a '-' path: exit" 0 "$code"
check_eq "/Fname with a '-' path: the game found" 1 "$(result "Games found" "$out")"
grep -q "SLATE.EXE" named.log && pass || fail "/Fnamed.log holds the log"
[ -e purgix.log ] && fail "a default log beside /F" || pass

# A directory whose name begins with f or x, given whole, is the search path,
# not a log or exclude list name; "//" names it too. Only root may make one
# at the top of the tree.
if [ "$(id -u)" -eq 0 ]; then
    for letter in f x F; do
        top=$(mktemp -d "/${letter}purgix-e2e-XXXXXX")
        "$DBTOOL" plant games.manifest "$top/games" >/dev/null || fail "plant in $top"
        name=${top#/?}
        for arg in "$top" "/$top"; do
            run out code "$PURGIX_BIN" /B /L "$arg"
            check_eq "[$arg] exit" 0 "$code"
            check_eq "[$arg] searched" 1 "$(result "Games found" "$out")"
            [ -e "$name" ] && fail "[$arg] taken as a file name" || pass
            rm -f purgix.log
        done
        rm -rf "$top"
        # Once it is gone, /F and /X read the rest as a name again.
        run out code "$PURGIX_BIN" /B /L "$top" tree
        if [ "$letter" = x ]; then
            check_eq "[$top] missing: exclude list" 1 "$code"
            check_has "[$top] missing: exclude message" "Can't find exclude list file" "$(output)"
        else
            check_eq "[$top] missing: log name" 0 "$code"
            [ -e "$name" ] && pass || fail "[$top] missing: the log $name"
            rm -f "$name"
        fi
    done
else
    echo "skip: a directory at the top of the tree needs root"
fi

# Run as root, a database that another user can change is named once on
# standard error, and the run goes on.
warning="Warning: running as root with a game database that another user can change: "
warnings() { grep -c "^Warning: " "$WORK/stderr"; }
if [ "$(id -u)" -eq 0 ]; then
    run out code "$PURGIX_BIN" /B /L tree
    check_eq "sound database: exit" 0 "$code"
    check_eq "sound database: no warning" 0 "$(warnings)"

    chmod g+w db
    run out code "$PURGIX_BIN" /B /L tree
    check_eq "group-writable directory: the run goes on" 0 "$code"
    check_eq "group-writable directory: the game found" 1 "$(result "Games found" "$out")"
    check_eq "group-writable directory: one warning" "$warning$WORK/db" "$(cat "$WORK/stderr")"
    chmod o+w db/main.ovl
    run out code "$PURGIX_BIN" /B /L tree
    check_eq "two unsafe parts: still one warning" 1 "$(warnings)"
    chmod g-w db
    run out code "$PURGIX_BIN" /B /L tree
    check_eq "world-writable file" "$warning$WORK/db/main.ovl" "$(cat "$WORK/stderr")"
    chmod o-w db/main.ovl

    if chown nobody db/files0.ovl 2>/dev/null; then
        run out code "$PURGIX_BIN" '/?'
        check_eq "another owner, also for help: exit" 0 "$code"
        check_eq "another owner" "$warning$WORK/db/files0.ovl" "$(cat "$WORK/stderr")"
        chown root db/files0.ovl
    else
        echo "skip: no user nobody to own a database file"
    fi

    # A planted name is shown as text, never as control.
    mkdir "$WORK/odd"$'\e'"[2J"
    cp db/* "$WORK/odd"$'\e'"[2J"/
    chmod g+w "$WORK/odd"$'\e'"[2J"
    PURGIX="$WORK/odd"$'\e'"[2J" run out code "$PURGIX_BIN" /B /L tree
    check_eq "control in the name" "$warning$WORK/odd?[2J" "$(cat "$WORK/stderr")"

    # Sound files in a directory that another user could swap for one of
    # theirs: one on the way, as named or as a link leads, is named too. A
    # sticky one keeps root's entries in place.
    mkdir -p "$WORK/way/open" "$WORK/way/sticky" "$WORK/way/theirs" "$WORK/way/linked"
    for d in open sticky theirs; do cp -r db "$WORK/way/$d/db"; done
    chmod 0777 "$WORK/way/open"
    chmod 1777 "$WORK/way/sticky"
    ln -s "$WORK/way/theirs/db" "$WORK/way/dblink"
    cp db/* "$WORK/way/linked/"
    ln -sf "$WORK/way/theirs/db/verify.ovl" "$WORK/way/linked/verify.ovl"
    if chown nobody "$WORK/way/theirs" 2>/dev/null; then
        while IFS='|' read -r label dir expected; do
            PURGIX="$WORK/way/$dir" run out code "$PURGIX_BIN" /B /L /F/dev/null tree
            check_eq "$label: the run goes on" 0 "$code"
            check_eq "$label" "${expected:+$warning$WORK/way/$expected}" "$(cat "$WORK/stderr")"
        done <<'CASES'
a world-writable directory on the way|open/db|open
a sticky one on the way: no warning|sticky/db|
another user's directory on the way|theirs/db|theirs
reached through a link|dblink|theirs
a file that is a link into it|linked|theirs
CASES
    else
        echo "skip: no user nobody to own a directory on the way"
    fi

    # Another user is not warned: the database cannot do more than that user.
    if command -v setpriv >/dev/null && setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
        chmod g+w db
        chmod 0777 "$WORK"
        code=0
        setpriv --reuid=nobody --regid=nogroup --clear-groups \
            "$PURGIX_BIN" /B /L /F/dev/null tree >/dev/null 2>"$WORK/stderr" </dev/null || code=$?
        check_eq "not root: exit" 0 "$code"
        check_eq "not root: no warning" 0 "$(warnings)"
        chmod g-w db
    else
        echo "skip: cannot run as user nobody"
    fi
else
    echo "skip: the database warning is for root"
fi

finish
