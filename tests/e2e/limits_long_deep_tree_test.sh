#!/usr/bin/env bash
# Long: a tree 10,000 directories deep, far past the host's longest path,
# with a game half way down and one at the bottom. Both are found, logged
# with their whole paths and cleaned; the walk's memory grows with the depth
# only, and it holds a bounded number of descriptors.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

cat >games.manifest <<'M'
game: Deep Well
exe: DEEP.EXE
length: 2100
main: E1 E2 E3 E4 E5 E6
verify: F1 F2 F3 F4 F5 F6
files: deep.dat
M
setup_games seed
DEPTH=10000

# The tree, made by walking down it: no path to it fits PATH_MAX.
mkdir tree
perl -e '
    use strict;
    my ($depth, @game) = @ARGV;
    my @bytes = map { local $/; open(my $h, "<", $_) or die; binmode $h; [ (m{([^/]+)$})[0], <$h> ] } @game;
    chdir "tree" or die;
    for my $level (1 .. $depth) {
        mkdir "d" or die "mkdir at $level: $!";
        chdir "d" or die "chdir at $level: $!";
        open(my $f, ">", "f.txt") or die; close $f;
        if ($level == $depth / 2 || $level == $depth) {
            for my $g (@bytes) { open(my $o, ">", $g->[0]) or die; print $o $g->[1]; close $o }
        }
    }' $DEPTH "$WORK"/seed/DEEP/* || fail "making the tree"

# A low descriptor limit: the walk must not hold one per level.
out=$(ulimit -n 256 && timed timeout 250 "$PURGIX_BIN" /B /L /Flog.txt tree </dev/null 2>"$WORK/stderr")
code=$?
check_eq "deep tree: exit" 0 "$code"
check_has "deep tree: every level's file checked" "Total files checked : $((DEPTH + 4))" "$out"
check_has "deep tree: both games found" "Games found         : 2" "$out"
check_peak "deep tree" 262144

# The log names each game by its whole path: no cut.
bottom="tree$(printf '/d%.0s' $(seq $DEPTH))/DEEP.EXE"
middle="tree$(printf '/d%.0s' $(seq $((DEPTH / 2))))/DEEP.EXE"
log=$(tr -d '\r' <log.txt)
check_has "deep tree: the bottom game's whole path" "Game found        : $bottom"$'\n' "$log"
check_has "deep tree: the middle game's whole path" "Game found        : $middle"$'\n' "$log"

out=$(ulimit -n 256 && timeout 250 "$PURGIX_BIN" /B /C /Y /Flog.txt tree </dev/null 2>"$WORK/stderr")
check_eq "deep tree clean: exit" 0 "$?"
check_has "deep tree clean: both games cleaned" "Games deleted       : 2" "$out"
check_eq "deep tree clean: what is left" "$DEPTH" "$(find tree -type f | wc -l)"

finish
