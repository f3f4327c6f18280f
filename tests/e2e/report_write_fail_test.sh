#!/usr/bin/env bash
# A JSON report that cannot take the outcome of a file already removed ends
# the run there, and the log still counts that file: its "deleting" line
# fits under a file-size limit, its "file" line does not. Tried with a plain
# clean and with a quarantine. The log is a FIFO, which the limit does not
# bind, read into a file. A summary that does not fit fails the run too.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"
need_tools prlimit

setup_slate seed
mkdir q

# CASE: a name, then the switches after /B /C /Y.
while IFS='|' read -r name switches; do
    rm -rf tree r.json log.fifo log.txt
    cp -r seed tree
    # The report of an unbound run, in the same place and of the same
    # lengths, says where the first "deleting" line ends.
    "$PURGIX_BIN" /B /C /Y /F/dev/null --json r.json $switches tree >/dev/null 2>&1
    limit=$(awk '{ n += length($0) + 1 } /"type":"deleting"/ { print n; exit }' r.json)
    [ -n "$limit" ] || { fail "$name: no deleting line"; continue; }
    rm -rf tree r.json q/*
    cp -r seed tree
    mkfifo log.fifo
    cat log.fifo >log.txt &
    reader=$!
    BACKGROUND+=("$reader")
    run out code prlimit --fsize="$limit" -- "$PURGIX_BIN" /B /C /Y /Flog.fifo --json r.json \
        $switches tree
    wait "$reader"
    check_eq "$name: exit" 1 "$code"
    check_has "$name: message" "Can't write JSON report  r.json" "$(cat "$WORK/stderr")"
    check_has "$name: the report's last line" '"type":"deleting","path":"tree/SLATE/slate.dat"' \
        "$(tail -n 1 r.json)"
    [ -e tree/SLATE/slate.dat ] && fail "$name: slate.dat is still there" || pass
    check_eq "$name: the rest of the game stays" "SLATE.EXE slate.cfg slate.hi" \
        "$(cd tree/SLATE && echo *)"
    check_eq "$name: the log counts the file that went" "Files deleted     : 1" \
        "$(grep '^Files deleted  ' log.txt)"
done <<'CASES'
clean|
quarantine|--quarantine q
CASES

# A search that went well but whose summary does not fit is no success:
# the summary is what tells a reader the report is whole.
rm -rf tree r.json
cp -r seed tree
"$PURGIX_BIN" /B /L /F/dev/null --json r.json tree >/dev/null 2>&1
limit=$(($(stat -c %s r.json) - $(tail -n 1 r.json | wc -c) + 5))
run out code prlimit --fsize="$limit" -- "$PURGIX_BIN" /B /L /F/dev/null --json r.json tree
check_eq "summary: exit" 1 "$code"
check_has "summary: message" "Can't write JSON report  r.json" "$(cat "$WORK/stderr")"
check_has "summary: the report ends before it" '"type":"game"' "$(tail -n 1 r.json)"

finish
