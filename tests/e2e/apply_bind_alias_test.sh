#!/usr/bin/env bash
# A game directory the tree holds twice (a bind mount of it beside it) is in
# a log-only report twice. Its apply takes the files once, under whichever
# name comes first, and the other listing of the same files is no file left
# in place: the plan was carried out whole, as a clean of the tree would
# have it. Mounting needs root: each case runs in a mount namespace of its
# own.
source "$(dirname "$0")/lib.sh" "$1"
need_tools jq
export LC_ALL=C
cd "$WORK"

need_mount_namespace
setup_slate_quill seed
echo notes >seed/SLATE/notes.txt
mkdir seed/ALIAS

# CASE;FILTER OF THE REPORT (jq)
while IFS=';' read -r name filter; do
    rm -rf tree && cp -a seed tree
    FILTER=$filter in_mount_namespace '
        mount --bind tree/SLATE tree/ALIAS || exit 99
        "$PURGIX_BIN" /B /L /F/dev/null --json plan.json tree >/dev/null || exit 98
        jq -c "$FILTER" plan.json >report.json
        code=0
        "$PURGIX_BIN" /B /Y /F/dev/null --apply report.json --json out.json >out.txt || code=$?
        echo "$code" >code.txt'
    check_eq "$name: the tree holds the game twice" "2" \
        "$(jq -r 'select(.type == "game" and .exe == "SLATE.EXE") | .directory' plan.json | wc -l)"
    check_eq "$name: exit" 0 "$(cat code.txt)"
    check_eq "$name: nothing passed over" "" "$(jq -r 'select(.type == "passed_over") | .path' out.json)"
    check_eq "$name: the files went" "SLATE/notes.txt" "$(cd tree && find . -type f | sed 's#^\./##' | sort | tr '\n' ' ' | sed 's/ $//')"
done <<'CASES'
as is;.
the first keeps the executable;if .type == "game" and .exe == "SLATE.EXE" and (.directory | test("ALIAS") | not) then .files |= map(select(.name != "SLATE.EXE")) else . end
the second keeps the executable;if .type == "game" and .exe == "SLATE.EXE" and (.directory | test("ALIAS")) then .files |= map(select(.name != "SLATE.EXE")) else . end
CASES

finish
