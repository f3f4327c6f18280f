#!/usr/bin/env bash
# Writes the seed inputs of every fuzz target into tests/fuzz/corpus/<target>/
# from the sample database, using a normal build's purgix-db:
#   bash tests/fuzz/make_seeds.sh BUILD_DIR
# The seeds are kept in git; run this again only when a format changes.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DBTOOL=$(cd "${1:?build dir}" && pwd)/purgix-db
CORPUS=$HERE/corpus
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# chunk ID FILE: one [id][length lo][length hi][bytes] piece of a chunked input.
chunk() {
    local n
    n=$(stat -c %s "$2")
    printf "\\x$(printf %02x "$1")\\x$(printf %02x $((n & 255)))\\x$(printf %02x $((n >> 8)))"
    cat "$2"
}

# A small manifest: one game with a file list, two games sharing a main stamp.
cat >"$WORK/small.manifest" <<'M'
game: Tiny Game
exe: GAME.EXE
length: 2100
main: 11 22 33 44 55 66
verify: 77 88 99 AA BB CC
files: game.dat GAME.CFG other.txt

game: Twin One
exe: TWIN.EXE
length: 3000
main: 01 02 03 04 05 06
verify: 0A 0B 0C 0D 0E 0F

game: Twin Two
exe: GAME.EXE
length: 2500
main: 01 02 03 04 05 06
verify: 1A 1B 1C 1D 1E 1F
files: game.dat

game: Gone
exe: GONE.EXE
length: 900
main: 99 99 99 99 99 99
verify: 98 98 98 98 98 98
deleted
M

# Chains that build does not derive, a dropped stamp and odd texts, as dump
# writes them for databases of other writers.
cat >"$WORK/odd.manifest" <<'M'
deleted-count: 0
duplicate-count: 4

game = "Tab\there\x82"
exe = ""
length: 3000
main: 01 02 03 04 05 06
verify: 0A 0B 0C 0D 0E 0F
files = "a b" "readonly:x" "\x1B[2J"
indexed: yes
next: 2

game: Second
exe: TWO.EXE
length: 3005
main: 05 05 05 05 05 05
verify: 0A 0B 0C 0D 0E 0F
files: two.dat
indexed: no
next: 3

game: Loop
exe: LOOP.EXE
length: 4000
main: 05 05 05 05 05 05
verify: 1A 1B 1C 1D 1E 1F
next: 2
M

for name in small sample odd; do
    src=$WORK/$name.manifest
    [ $name = sample ] && src=$ROOT/samples/sample.manifest
    mkdir -p "$WORK/$name"
    "$DBTOOL" build "$src" "$WORK/$name" >/dev/null
    [ $name = odd ] || "$DBTOOL" plant "$src" "$WORK/$name-tree" >/dev/null
done

mkdir -p "$CORPUS"/{fuzz_dbfiles,fuzz_dbtool,fuzz_exclude,fuzz_keys,fuzz_manifest}

# Database files: ids 0 purgix.cfg, 1 main.ovl, 2 verify.ovl, 3 + n filesN.ovl;
# fuzz_dbfiles also takes 33, the executable.
for name in small sample odd; do
    d=$WORK/$name
    files=()
    for f in "$d"/files*.ovl; do
        k=${f##*/files}
        files+=("$((3 + ${k%.ovl}))" "$f")
    done
    db() {
        chunk 0 "$d/purgix.cfg"
        chunk 1 "$d/main.ovl"
        chunk 2 "$d/verify.ovl"
        local i
        for ((i = 0; i < ${#files[@]}; i += 2)); do chunk "${files[i]}" "${files[i + 1]}"; done
    }
    db >"$CORPUS/fuzz_dbtool/seed-$name"
    [ $name = odd ] && continue
    # One planted executable per database, so identification gets as far as a match.
    exe=$(find "$WORK/$name-tree" -iname '*.exe' -size -64k | sort | head -1)
    { db; chunk 33 "$exe"; } >"$CORPUS/fuzz_dbfiles/seed-$name"
    db >"$CORPUS/fuzz_dbfiles/seed-$name-noexe"
    { chunk 0 "$d/purgix.cfg"; } >"$CORPUS/fuzz_dbfiles/seed-$name-header"
done

cp "$WORK/small.manifest" "$CORPUS/fuzz_manifest/seed-small"
cp "$ROOT/samples/sample.manifest" "$CORPUS/fuzz_manifest/seed-sample"
cp "$WORK/odd.manifest" "$CORPUS/fuzz_manifest/seed-odd"

printf 'game.exe\nquill.dat  marrow.hi\tREADME.TXT\r\n' >"$CORPUS/fuzz_exclude/seed-words"
printf 'a\x1aname with.dots\x00nul %0300d last' 0 >"$CORPUS/fuzz_exclude/seed-edges"

# Keys: [operation][parameter][text NUL][keys]. Operations: 0 menu, 1 line
# editor, 2 field, 3 message box, 4 question, 5 message, 6 results then menu,
# 7 search path. Extended keys are 0 then the scan code.
printf '\x00\x00\x00\x50\x00\x48\x00\x47\x00\x4f\x00\x49\x00\x51\x0d' >"$CORPUS/fuzz_keys/seed-menu"
printf '\x00\x03sX' >"$CORPUS/fuzz_keys/seed-menu-letter"
printf '\x01\x14default\x00\x00\x4b\x08ab\x00\x47\x00\x53\x00\x4dcd\x00\x4f\x0d' >"$CORPUS/fuzz_keys/seed-editline"
printf '\x01\x05\x00abcdefgh\x0d' >"$CORPUS/fuzz_keys/seed-editline-short"
printf '\x02\x31/tmp\x00\x08\x08\x08/\x0d' >"$CORPUS/fuzz_keys/seed-field"
printf '\x03\x00A message of some length that needs the wide box\x00x' >"$CORPUS/fuzz_keys/seed-msgbox"
printf '\x04\x01Terminate Purgix ? [y/n]\x00qzY' >"$CORPUS/fuzz_keys/seed-question"
printf '\x05\x00 Can'"'"'t find search path !\x00 ' >"$CORPUS/fuzz_keys/seed-message"
printf '\x06\x00\x00\x48\x0d' >"$CORPUS/fuzz_keys/seed-results"
printf '\x07\x00\x00/nonexistent/dir\x0d \x1b' >"$CORPUS/fuzz_keys/seed-path"


# Terminal bytes: [locale and drawing bits][typed bytes].
mkdir -p "$CORPUS/fuzz_termkeys"
printf '\x01abc\033[A\033OP\xc3\xa9\x7f\x0d\x0a\033[3~\033[5~\033[6~' >"$CORPUS/fuzz_termkeys/seed-utf8"
printf '\x02\033OA\033OB\033[H\033[F\033[1~\033[4~\033[2~\033[11~\033[15~\x08\x09' >"$CORPUS/fuzz_termkeys/seed-plain"
printf '\x03\033\033\033[\033O\xe2\x96\x88\xc4\xff' >"$CORPUS/fuzz_termkeys/seed-odd"
echo "seeds written under $CORPUS"
