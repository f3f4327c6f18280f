#!/usr/bin/env bash
# A file that an earlier game of the same directory deleted is gone, not
# passed over: the report's count of what could not be read stays 0.
source "$(dirname "$0")/lib.sh"
cd "$WORK"
cat >m.manifest <<'M'
game: Alpha
exe: ALPHA.EXE
length: 2000
main: 11 12 13 14 15 16
verify: 21 22 23 24 25 26
files: beta.exe

game: Beta
exe: BETA.EXE
length: 2100
main: 31 32 33 34 35 36
verify: 41 42 43 44 45 46
files: alpha.exe
M
"$DBTOOL" build m.manifest db >/dev/null
"$DBTOOL" plant db planted >/dev/null
for jobs in 1 8; do
    rm -rf one
    mkdir one
    # Each game lists the other's executable, found case-blind.
    cp planted/ALPHA/ALPHA.EXE planted/BETA/BETA.EXE one/
    PURGIX=db "$PURGIX_BIN" --jobs $jobs /B /C /Y one --json r.json >/dev/null 2>&1
    summary=$(tail -1 r.json)
    check_has "jobs $jobs: one game found" '"games_found":1' "$summary"
    check_has "jobs $jobs: both files deleted" '"files_deleted":2' "$summary"
    check_has "jobs $jobs: nothing passed over" '"passed_over":0' "$summary"
done
finish
