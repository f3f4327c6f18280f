#!/usr/bin/env bash
# On the full screen --quarantine moves what a clean deletes: the questions
# and the screen are those of a deletion, and afterwards the files are in the
# quarantine's run folder, each with its done line, and none in the tree.
source "$(dirname "$0")/lib.sh" "$1"

make_tree quill.dat quill.cfg quill.hi
game="$WORK/tree/QUILL"
for f in quill.dat quill.cfg quill.hi; do echo "data of $f" >"$game/$f"; done
sums() { for f in "$@"; do md5sum <"$f"; done | sort | tr '\n' ' '; }
want=$(sums "$game"/*)

start_purgix -- --quarantine q /C tree
wait_for "clean question" "Going to clean games !  Are you sure ? [y/n]" && keys y
wait_for "results" "Displaying search results"
check_eq "the tree emptied" "" "$(ls "$game")"
run=$(echo "$WORK"/q/*)
check_eq "four files held" 4 "$(ls "$run" | grep -c '^f')"
check_eq "each done" 4 "$(grep -c '"type":"done"' "$run/manifest.jsonl")"
check_eq "their bytes" "$want" "$(sums "$run"/f*)"
keys Down
wait_row "the menu" 25 "Version 1.1"
# The open manifest, under any name, is no log: it would be emptied at the
# next search, and the run could no longer be restored.
ln "$run/manifest.jsonl" "$WORK/manifest.link"
refused_as_log "q/${run##*/}/manifest.jsonl" manifest.link
keys l
wait_for "search and log" "Displaying search results"
keys Space
wait_row "the menu again" 25 "Version 1.1"
check_eq "the manifest kept" 4 "$(grep -c '"type":"done"' "$run/manifest.jsonl")"
keys x
wait_for "terminate" "Terminate Purgix ? [y/n]" && keys y
wait_exit "end" 1

finish
