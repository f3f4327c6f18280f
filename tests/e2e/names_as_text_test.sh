#!/usr/bin/env bash
# Names from the disk reach the console (batch mode) and the log as text,
# never as control: a directory named with ESC[2J, an OSC title, a carriage
# return or a newline that would forge a "Game found" line shows each control
# byte as '?', each byte that is not UTF-8 as '?', and valid UTF-8 (up to a
# 255-byte name) as it is.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_slate seed

long=""
for _ in $(seq 127); do long+=$'\xc3\xa9'; done
long+="x" # 255 bytes, 128 characters
names=(
    $'clear\e[2J'
    $'title\e]0;owned\a'
    $'forge\nGame found        : forged'
    $'back\rspace'
    $'c1\xc2\x9b2J'
    $'bad\xff\xfe'
    $'\xc3\xa9t\xc3\xa9'
    "$long"
)
shown=(
    'clear?[2J'
    'title?]0;owned?'
    'forge?Game found        : forged'
    'back?space'
    'c1?2J'
    'bad??'
    $'\xc3\xa9t\xc3\xa9'
    "$long"
)
mkdir tree
for n in "${names[@]}"; do cp -r seed/SLATE "tree/$n"; done
[ "$(printf '%s' "$long" | wc -c)" -eq 255 ] && pass || fail "the long name is not 255 bytes"

"$PURGIX_BIN" /B /C /Y /Fnames.log tree >out.bin 2>err.bin
check_eq "odd names: exit" 0 "$?"
out=$(cat out.bin)
log=$(cat names.log)
check_eq "odd names: every game deleted" ${#names[@]} "$(result 'Games deleted' "$out")"

# No control byte reaches the console but the line ends and the one bell of
# "Search complete !".
check_eq "console: no ESC, CR or C1 byte" 0 "$(tr -cd '\033\015\302' <out.bin | wc -c)"
check_eq "console: the one bell" 1 "$(tr -cd '\007' <out.bin | wc -c)"
check_eq "log: no control byte but LF" 0 "$(tr -d '\n' <names.log | tr -cd '\000-\037\177' | wc -c)"

for i in "${!names[@]}"; do
    s=${shown[$i]}
    check_has "console shows ${s:0:20}" "tree/$s/SLATE.EXE"$'\n' "$out"
    check_has "log shows ${s:0:20}" $'\nGame found        : tree/'"$s/SLATE.EXE"$'\n' "$log"
done
# The newline in a name forges no entry: one "Game found" line a game.
check_eq "log: one Game found line a game" ${#names[@]} "$(grep -c '^Game found' names.log)"
case "$log" in *$'\nGame found        : forged'*) fail "log: a forged line" ;; *) pass ;; esac
case "$out" in *$'\nGame found        : forged'*) fail "console: a forged line" ;; *) pass ;; esac
# The log is text a UTF-8 reader takes whole.
if command -v iconv >/dev/null; then
    iconv -f UTF-8 -t UTF-8 names.log >/dev/null 2>&1 && pass || fail "log: not valid UTF-8"
fi

finish
