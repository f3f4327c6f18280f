#!/usr/bin/env bash
# A clean killed with SIGKILL at a random moment hides nothing: every file of
# the games is in its place or in the quarantine under its manifest line
# (with a quarantine), or has its "deleting" line in the JSON report (without
# one); and a second run over the tree finishes what the first began. With
# one job and with several; a bounded number of kills.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

# Ten games of 24 files each.
for g in $(seq 10); do
    names=$(for f in $(seq 23); do printf 'g%df%d.dat ' "$g" "$f"; done)
    printf '%s\n' "game: Game $g" "exe: GAME$g.EXE" "length: 2200" \
        "main: $(printf '%02X' $((g + 16))) 52 53 54 55 56" "verify: 61 62 63 64 65 $(printf '%02X' $((g + 16)))" \
        "files: $names" ""
done >games.manifest
setup_games seed
total=$(find seed -type f | wc -l)
[ "$total" -eq 240 ] && pass || fail "the seed holds $total files"
(cd seed && find . -type f | sed 's|^\./||' | sort) >seed.list

# accounted WITH: each seed file that is not in the tree is in the quarantine
# q (a file line naming it, and its stored file there or the file in place)
# or, without one, has its "deleting" line in report.json. Prints the ones
# that are neither.
accounted() {
    python3 - "$1" "$WORK" <<'PY'
import json, os, sys, glob
mode, work = sys.argv[1], sys.argv[2]
seen = set()
if mode == "quarantine":
    for m in glob.glob(os.path.join(work, "q", "*", "manifest.jsonl")):
        run = os.path.dirname(m)
        for raw in open(m, "rb"):
            line = json.loads(raw)
            if line["type"] == "file" and os.path.exists(os.path.join(run, line["stored"])):
                seen.add(line["path"])
else:
    if os.path.exists(os.path.join(work, "report.json")):
        for raw in open(os.path.join(work, "report.json"), "rb"):
            line = json.loads(raw)
            if line["type"] == "deleting":
                seen.add(os.path.join(work, line["path"]))
for rel in open(os.path.join(work, "seed.list")).read().split():
    path = os.path.join(work, "tree", rel)
    if not os.path.exists(path) and path not in seen:
        print(rel)
PY
}

kills=0
for how in quarantine report; do
    for jobs in 1 4; do
        for round in 1 2 3 4 5 6; do
            rm -rf tree q report.json
            cp -a seed tree
            extra=(--json "$WORK/report.json")
            [ $how = quarantine ] && extra=(--quarantine q)
            # Started on its own (a timeout in between would take the kill),
            # and bounded by the kill itself.
            "$PURGIX_BIN" --jobs $jobs /B /C /Y /F/dev/null "${extra[@]}" tree \
                >/dev/null 2>&1 </dev/null &
            pid=$!
            BACKGROUND+=("$pid")
            # A moment of its run: at once, or a few milliseconds in.
            sleep "0.00$((RANDOM % 10))"
            kill -KILL "$pid" 2>/dev/null && kills=$((kills + 1))
            wait "$pid" 2>/dev/null
            check_eq "$how, $jobs jobs, kill $round: nothing hidden" "" "$(accounted $how)"
            # The second run finishes the job.
            [ $how = report ] && rm -f report.json
            timeout 60 "$PURGIX_BIN" --jobs $jobs /B /C /Y /F/dev/null "${extra[@]}" tree \
                >/dev/null 2>&1 </dev/null
            check_eq "$how, $jobs jobs, kill $round: finished" "" "$(find tree -type f)"
            [ $how = quarantine ] &&
                check_eq "$how, $jobs jobs, kill $round: all in the quarantine" "" "$(accounted $how)"
        done
    done
done
echo "$kills kills landed while a clean ran"

finish
