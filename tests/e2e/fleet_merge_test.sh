#!/usr/bin/env bash
# The fleet merge on its own, over run folders made by hand: each byte that
# could split a row or a column, or reach a terminal as control, escaped;
# malformed report lines passed over and counted; a host lost on the way
# named; a report that is not of the run left out; what a run removed,
# from its summary or, without one, from its deletions.
source "$(dirname "$0")/lib.sh" "$1"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
need_tools python3
merge=$SRC/fleet/merge.py
cd "$WORK"
export LC_ALL=C.UTF-8

# status HOST [MEMBERS]: the playbook's record of a host of the run.
status() { printf '{"host": "%s", "action": "search", "exit_status": 0, "report": true, "changed": false, "failed": false, "message": ""%s}' "$1" "${2:-}" >"run/status/$1.json"; }

# game PATH_JSON [MORE]: a game line of a report.
game() { printf '{"type":"game","description":"Ember Quest","path":%s,"total_size":40,"files":[{"name":"a"}],"files_deleted":0%s}\n' "$1" "${2:-}"; }

mkdir -p run/status
printf '["names", "broken", "lost"]' >run/status/hosts.list
status names
status broken
# A report left in the folder by something else than this run.
game '"/stale/EMBER.EXE"' >run/stale.json
# Each case: the path as JSON, and the cell the table must hold.
cases=(
    '"/g/tab\there"|/g/tab\there'
    '"/g/line\nend"|/g/line\nend'
    '"/g/cr\rhere"|/g/cr\rhere'
    '"/g/back\\slash"|/g/back\\slash'
    '"/g/esc\u001b[2Jhere"|/g/esc\x1b[2Jhere'
    '"/g/del\u007f"|/g/del\x7f'
    '"/g/c1\u009bhere"|/g/c1\u009bhere'
    '"/g/nel\u0085"|/g/nel\u0085'
    '"/g/sep\u2028"|/g/sep\u2028'
    '"/g/bidi\u202egpj.exe"|/g/bidi\u202egpj.exe'
    '"/g/bad\ufffd","path_bytes":"2f672f626164ff"|/g/bad\xff'
    '"/g/plain é"|/g/plain é'
)
for c in "${cases[@]}"; do
    game "${c%%|*}"
done >run/names.json
printf '{"type":"summary","games_found":%d,"files_checked":9,"passed_over":0,"files_deleted":0,"exit_status":0}\n' \
    ${#cases[@]} >>run/names.json
{
    echo 'not json'
    echo '{"type":"game","path":"/cut'
    echo '[1, 2]'
    echo '{"type": 5}'
    # Nested deeper than the JSON reader's recursion allows.
    printf '{"type":"game","files":%s1%s}\n' "$(printf '%.0s[' {1..100000})" "$(printf '%.0s]' {1..100000})"
    printf '{"type":"game","path":"/nul\0here"}\n'
    game '7' ',"description":["x"],"total_size":"big","files":"none"'
    echo '{"type":"summary","games_found":"many","files_deleted":2,"files_quarantined":1}'
} >run/broken.json

out=$(python3 "$merge" merge run 2>&1)
check_eq "merge: exit" 0 "$?"
want=$(printf 'host\tgame\tpath\tsize\tfiles\tdeleted\nbroken\t-\t-\t-\t-\t0\n'
    for c in "${cases[@]}"; do printf 'names\tEmber Quest\t%s\t40\t1\t0\n' "${c#*|}"; done)
check_eq "games.tsv" "$want" "$(cat run/games.tsv)"
lines=$(wc -l <run/games.tsv)
check_eq "games.tsv: a line a row" $((${#cases[@]} + 2)) "$lines"
check_eq "games.tsv: six cells a row" 6 "$(awk -F '\t' '{ print NF }' run/games.tsv | sort -u)"
check_eq "summary: hosts of the run alone, a lost one named" $'broken\tok\nlost\tno result\nnames\tok' \
    "$(tail -n +2 run/summary.tsv | cut -f 1,3)"
check_has "summary: lines that were not read, counted" "6 report lines unreadable" "$(grep '^broken' run/summary.tsv)"
check_eq "summary: removed, from the summary's counters" 3 "$(grep '^broken' run/summary.tsv | cut -f 7)"
check_eq "summary: twelve cells a row" 12 "$(awk -F '\t' '{ print NF }' run/summary.tsv | sort -u)"
# The printed tables hold no control byte but the line ends.
check_eq "printed: no control bytes" "" "$(printf '%s' "$out" | tr -d '\n' | LC_ALL=C grep -c '[[:cntrl:]]' | grep -v '^0$')"
check_has "printed: the escaped path" '/g/esc\x1b[2Jhere' "$out"
check_has "printed: the rows past the limit, counted" "... and $((${#cases[@]} - 2)) more rows in games.tsv" \
    "$(python3 "$merge" merge run 3)"
# A count of rows that is no number shows the first 200: the last row too.
for rows in x -1 '²'; do
    check_has "printed: rows [$rows], the default" "/g/plain é" "$(python3 "$merge" merge run "$rows" 2>&1)"
done

# What a run removed: a summary's counters, or a killed run's deletions.
for c in '{"type":"summary","files_deleted":2,"files_quarantined":3}|5 true' \
    '{"type":"summary","files_deleted":0}|0 true' \
    '{"type":"deleting","path":"/a"}\n{"type":"file","path":"/a","fate":"deleted"}\n{"type":"deleting","path":"/b"}|2 false' \
    'garbage|0 false'; do
    printf "${c%%|*}\n" >report.json
    check_eq "outcome of [${c%%|*}]" "${c#*|}" \
        "$(python3 "$merge" outcome report.json | python3 -c 'import json,sys; o=json.load(sys.stdin); print(o["removed"], str(o["summary"]).lower())')"
done
finish
