#!/usr/bin/env bash
# A working directory, or a search through a link, deeper than PATH_MAX,
# where the system can no longer name the directory: the JSON report still
# gives the whole working directory (so an apply from there cleans), and a
# quarantine still records whole paths from the root, so a restore run
# anywhere puts every file back. A manifest line a restore cannot use is a
# file not restored, never a restore that ends with 0.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_slate seed
name=$(printf 'D%.0s' $(seq 250))
mkdir deep q
# Twenty names of 250 bytes (over 5,000 bytes), made by walking down.
perl -e 'my ($n) = @ARGV; chdir "deep" or die; for (1 .. 20) { mkdir $n or die; chdir $n or die }' \
    "$name" || fail "making the deep tree"
whole="$WORK/deep$(printf "/$name%.0s" $(seq 20))"
[ ${#whole} -gt 4096 ] && pass || fail "the tree is not past PATH_MAX"
# in_deep CMD...: CMD run with the bottom of the deep tree as its working
# directory; plant: the game planted there, in game/.
in_deep() {
    perl -e 'my ($n, @cmd) = @ARGV; chdir "deep" or die; for (1 .. 20) { chdir $n or die }
             exec @cmd or die' "$name" "$@"
}
plant() { in_deep sh -c 'rm -rf game && cp -r "$0" game' "$WORK/seed/SLATE"; }
deep_files() { in_deep find game -type f | sort | tr '\n' ' '; }
planted="game/SLATE.EXE game/slate.cfg game/slate.dat game/slate.hi "

# The report names the working directory whole; an apply from there cleans.
plant
in_deep "$PURGIX_BIN" /B /L /F/dev/null --json "$WORK/log.json" . >/dev/null 2>&1
check_eq "report: exit" 0 "$?"
check_eq "report: the working directory whole" "$whole" \
    "$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["cwd"])' log.json)"
in_deep "$PURGIX_BIN" /B /C /Y /F/dev/null --apply "$WORK/log.json" >/dev/null 2>"$WORK/stderr"
check_eq "apply from there: exit" 0 "$?"
check_eq "apply from there: the game cleaned" "" "$(deep_files)"

# A quarantine from there records whole paths; a restore from here takes them.
plant
in_deep "$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine "$WORK/q" . >/dev/null 2>&1
check_eq "quarantine from there: exit" 0 "$?"
check_eq "quarantine from there: all taken" "" "$(deep_files)"
run out code "$PURGIX_BIN" --restore q/*
check_eq "restore: exit" 0 "$code"
check_has "restore: every file" "Files restored      : 4" "$out"
check_eq "restore: back where they were" "$planted" "$(deep_files)"

# The same through a link to the tree, where the real path is past PATH_MAX.
rm -rf q && mkdir q
ln -s deep hop
"$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine q hop >/dev/null 2>&1
check_eq "through a link: exit" 0 "$?"
check_eq "through a link: all taken" "" "$(deep_files)"
run out code "$PURGIX_BIN" --restore q/*
check_eq "through a link, restore: exit" 0 "$code"
check_eq "through a link, restore: back where they were" "$planted" "$(deep_files)"

# A file line of the manifest that no restore can take (a path not from the
# root) is counted as not restored, and the exit says the run is not done.
rm -rf q && mkdir q
"$PURGIX_BIN" /B /C /Y /F/dev/null --quarantine q hop >/dev/null 2>&1
manifest=$(echo q/*/manifest.jsonl)
sed -i '0,/"path":"\//s//"path":"/' "$manifest"
run out code "$PURGIX_BIN" --restore q/*
check_eq "unusable line: exit" 2 "$code"
check_has "unusable line: told" "Skipped: line 2 of the manifest" "$out"
check_has "unusable line: counted" "Files restored      : 3"$'\n'"Files not restored  : 1" "$out"
run out code "$PURGIX_BIN" --list-quarantine q
check_eq "unusable line, listing: exit" 2 "$code"
check_has "unusable line, listing: told" "Skipped: line 2 of the manifest" "$out"

finish
