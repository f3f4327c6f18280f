#!/usr/bin/env bash
# The walk against a tree that fights back: directories the user may not
# read or enter, and files and directories that vanish and appear while the
# walk runs. The search goes on past each, ends with exit code 0 and sane
# counts, and touches nothing outside the tree.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'M'
game: Copper Isle
exe: COPPER.EXE
length: 2400
main: 31 32 33 34 35 36
verify: 41 42 43 44 45 46
files: copper.dat copper.cfg
M
setup_games seed

# ---- Directories without read or search permission ----------------------
# As root permissions do not stop the program, so these run as nobody.
if [ "$(id -u)" -eq 0 ]; then
    if command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
        as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
        chmod 755 "$WORK"
        as_user test -x "$PURGIX_BIN" || as_user() { return 125; }
    else
        as_user() { return 125; }
    fi
else
    as_user() { "$@"; }
fi
mkdir perms
cp -r seed/COPPER perms/OPEN
for d in LOCKED NOREAD NOSEARCH; do cp -r seed/COPPER perms/$d; done
mkdir perms/NOREAD/INNER
cp -r seed/COPPER perms/NOREAD/INNER/GAME
chmod -R a+rwX perms db
chmod 0 perms/LOCKED
chmod 0311 perms/NOREAD   # may enter, may not list
chmod 0644 perms/NOSEARCH # may list, may not enter
[ "$(id -u)" -eq 0 ] && chown -R nobody perms && chmod 0 perms/LOCKED
mkdir -p logs && chmod 777 logs
out=$(as_user "$PURGIX_BIN" /B /C /Y /F"$WORK/logs/perm.log" --json "$WORK/logs/perm.json" perms 2>&1 </dev/null)
code=$?
if [ "$code" -eq 125 ]; then
    echo "SKIP: permission cases: no unprivileged user to run them as"
else
    check_eq "unreadable dirs: exit" 0 "$code"
    check_eq "unreadable dirs: games found" 1 "$(result 'Games found' "$out")"
    check_eq "unreadable dirs: games deleted" 1 "$(result 'Games deleted' "$out")"
    [ -e perms/OPEN/COPPER.EXE ] && fail "the open game was not cleaned" || pass
    # What could not be looked at is counted: LOCKED, NOREAD's INNER, and
    # the executable in NOSEARCH, listed but not to be opened (told as any
    # file that will not open is).
    check_has "unreadable dirs: passed over" '"passed_over":3' "$(tail -1 logs/perm.json)"
    check_has "unreadable dirs: the shut executable told" "Can't open file !" "$out"
    chmod 755 perms/LOCKED perms/NOREAD perms/NOSEARCH
    for f in LOCKED/COPPER.EXE NOREAD/COPPER.EXE NOSEARCH/COPPER.EXE NOREAD/INNER/GAME/COPPER.EXE; do
        [ -f "perms/$f" ] && pass || fail "unreadable dirs: perms/$f was deleted"
    done
    case "$out" in *"Fatal"*) fail "unreadable dirs: fatal error: $out" ;; *) pass ;; esac
fi

# ---- Entries that vanish and appear during the walk ---------------------
# A tree big enough that the walk is running while a second process deletes
# and makes directories and files in it. Timing decides what the walk sees;
# whatever it sees, it must end well.
make_big() {
    rm -rf big
    mkdir big
    (cd big && mkdir -p a{1..40}/b{1..25} && for a in a{1..40}; do touch $a/b{1..25}/f{1..30}.txt; done)
    for i in $(seq 12); do cp -r seed/COPPER big/a$i/b$i/GAME; done
}
# Thousands of changes a second, without a process for each: directories
# renamed away and back, removed and made again, files and games coming and
# going, deep in the tree and near its top.
churn() {
    exec perl -e '
        use strict;
        my $n = 0;
        my @game = glob("seed/COPPER/*");
        while (1) {
            $n++;
            my $a = "big/a" . (1 + $n % 40);
            my $b = "$a/b" . (1 + ($n * 7) % 25);
            rename($b, "$b.away") and rename("$b.away", $b);
            for my $f (1 .. 5) { unlink("$b/f$f.txt") }
            mkdir("$b/new$n");
            if (open(my $h, ">", "$b/new$n/x$n.exe")) { close($h) }
            unlink("$b/new" . ($n - 3) . "/x" . ($n - 3) . ".exe");
            rmdir("$b/new" . ($n - 3));
            if ($n % 50 == 0) {
                my $g = "$a/N$n";
                mkdir($g);
                for my $src (@game) {
                    my ($name) = $src =~ m{([^/]+)$};
                    open(my $in, "<", $src) or next;
                    binmode $in;
                    local $/;
                    my $bytes = <$in>;
                    open(my $out, ">", "$g/$name") or next;
                    print $out $bytes;
                    close($out);
                }
            }
            rename($a, "big/m$n") and rename("big/m$n", $a) if $n % 97 == 0;
        }'
}
mkdir outside
cp seed/COPPER/* outside/
chmod 0444 outside/copper.cfg
outside_before=$(cd outside && stat -c '%n %a %s' * | sort)

make_big
for round in $(seq 10); do
    for mode in /L /C; do
        churn &
        churner=$!
        out=$(timeout 60 "$PURGIX_BIN" /B $mode /Y /F"$WORK/churn.log" big 2>&1 </dev/null)
        code=$?
        kill "$churner" && pass || fail "churn $round $mode: the churning process had died"
        wait "$churner" 2>/dev/null
        # A clean may meet files that changed under it, which stay: exit 2.
        if [ "$code" -eq 0 ] || { [ "$mode" = /C ] && [ "$code" -eq 2 ]; }; then
            pass
        else
            fail "churn $round $mode: exit $code"
        fi
        found=$(result 'Games found' "$out")
        checked=$(result 'Total files checked' "$out")
        if [ -n "$found" ] && [ -n "$checked" ] && [ "$checked" -le 200000 ]; then
            pass
        else
            fail "churn $round $mode: results missing or absurd: found [$found] checked [$checked]"
        fi
        case "$out" in *"Fatal"*) fail "churn $round $mode: fatal error: $out" ;; *) pass ;; esac
        [ -s churn.log ] && pass || fail "churn $round $mode: log empty"
    done
done
check_eq "churn: nothing outside the tree changed" "$outside_before" \
    "$(cd outside && stat -c '%n %a %s' * | sort)"

finish
