#!/usr/bin/env bash
# Names at the host's limits: directory and file names of 255 bytes, paths
# far past PATH_MAX made of them, and names whose bytes are not valid UTF-8,
# in the tree, in the database's file lists and in the exclude list. All are
# walked, matched and deleted byte for byte, and logged whole: no cut, no
# crash, each byte that is not UTF-8 logged as '?'.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

# A game whose file list holds names with bytes above 0x7F.
{
    printf 'game: Odd Bytes\nexe: ODD.EXE\nlength: 2100\n'
    printf 'main: 51 53 55 57 59 5B\nverify: 61 63 65 67 69 6B\n'
    printf 'files: caf\xe9.dat n\xff\xfe.sav ok.dat\n'
} >games.manifest
setup_games seed
check_eq "planted odd names" 4 "$(find seed/ODD -type f | wc -l)"

long=$(printf 'L%.0s' $(seq 251))
bad1=$'dir\xff\xfe'
bad2=$'caf\xe9-\xc3(-\xed\xa0\x80'
# A path of 20 directories of 255 bytes each (over 5,000 bytes), holding the
# game at the bottom, made step by step since no one path reaches it.
mkdir tree
perl -e '
    use strict;
    my ($name, $count) = @ARGV;
    chdir "tree" or die;
    for (1 .. $count) { mkdir $name or die "$!"; chdir $name or die "$!" }
    ' "${long}.255" 20 || fail "making the long path"
deep=tree$(printf "/${long}.255%.0s" $(seq 20))
(cd tree && perl -e '
    use strict;
    my ($name, $count, $src) = @ARGV;
    for (1 .. $count) { chdir $name or die "$!" }
    for my $f (glob("$src/*")) {
        my ($base) = $f =~ m{([^/]+)$};
        open(my $in, "<", $f) or die; binmode $in; local $/; my $b = <$in>;
        open(my $out, ">", $base) or die; print $out $b; close $out;
    }' "${long}.255" 20 "$WORK/seed/ODD") || fail "planting at the bottom"
# A game in a directory whose name is not UTF-8, with bystanders of 255-byte
# and non-UTF-8 names, one an executable.
mkdir -p "tree/$bad1/$bad2"
cp seed/ODD/* "tree/$bad1/$bad2/"
touch "tree/$bad1/$bad2/${long}.txt" "tree/$bad1/$bad2/${long:0:251}.exe" \
    "tree/$bad1/"$'\x80\x81\x82.exe' "tree/$bad1/"$'sp ace\ttab'
[ ${#long} -eq 251 ] && [ "$(printf '%s' "${long}.255" | wc -c)" -eq 255 ] && pass ||
    fail "the long name is not 255 bytes"

run out code timeout 60 "$PURGIX_BIN" /B /L /Flog.txt tree
check_eq "odd names /L: exit" 0 "$code"
check_has "odd names /L: both games" "Games found         : 2" "$out"
check_has "odd names /L: every file checked" "Total files checked : 12" "$out"
log=$(cat log.txt)
check_has "odd names: the long path logged whole" "Game found        : $deep/ODD.EXE"$'\n' "$log"
check_has "odd names: the odd directory logged, one '?' a byte that is not UTF-8" \
    "Game found        : tree/dir??/caf?-?(-???/ODD.EXE"$'\n' "$log"
check_has "odd names: odd file names logged" 'caf?.dat ' "$log"
check_has "odd names: odd file names logged" 'n??.sav ' "$log"

# The exclude list keeps one odd name.
printf 'n\xff\xfe.sav\n' >exclude.lst
run out code timeout 60 "$PURGIX_BIN" /B /C /Y /Xexclude.lst /Flog.txt tree
check_eq "odd names /C: exit" 0 "$code"
check_has "odd names /C: both games cleaned" "Games deleted       : 2" "$out"
check_eq "odd names /C: at the bottom of the long path" $'n\xff\xfe.sav' \
    "$(cd tree && perl -e 'my ($n, $c) = @ARGV; chdir $n for 1 .. $c; opendir(my $d, "."); print join(" ", sort grep { !/^\./ } readdir $d)' "${long}.255" 20)"
check_eq "odd names /C: in the odd directory" \
    "$(printf '%s\n' "${long}.txt" "${long:0:251}.exe" $'n\xff\xfe.sav' | sort)" \
    "$(cd "tree/$bad1/$bad2" && ls | sort)"
check_eq "odd names /C: bystanders of the odd directory" 2 \
    "$(find "tree/$bad1" -maxdepth 1 -type f | wc -l)"

finish
