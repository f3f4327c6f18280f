#!/usr/bin/env bash
# The demo: plant a tree of stand-in games from the sample database, among a
# few ordinary files, then run a batch search and log over it and show the log.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
# The tree is planted from the sample database, so that is the one to search
# with: a PURGIX exported for a database of one's own would find none of it.
unset PURGIX
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"
"$build/purgix-db" plant "$(dirname "$0")/sample.manifest" "$demo/tree"
mkdir -p "$demo/tree/Documents" "$demo/tree/Tools"
echo "meeting notes" >"$demo/tree/Documents/notes.txt"
head -c 4096 /dev/urandom >"$demo/tree/Tools/UNZIP.EXE"

cd "$demo"
echo "\$ purgix /B /L $demo/tree"
"$build/purgix" /B /L "$demo/tree"
echo
echo "\$ cat $demo/purgix.log"
cat purgix.log
