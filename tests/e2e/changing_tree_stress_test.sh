#!/usr/bin/env bash
# Cleans with several threads while another process keeps changing the
# tree: renaming files, replacing game executables by other files and back,
# moving files and directories out of the tree, and putting links in their
# place, to a directory outside the tree that holds copies of the games.
# Afterwards nothing outside the tree was deleted (the links' targets, what
# was moved out) and no file that is no game by its contents was deleted,
# wherever it went (changing_tree.py keeps the ledger). Then the same clean
# on a tree that keeps still: byte for byte what one job does.
source "$(dirname "$0")/lib.sh" "$1"
HELPER=$(cd "$(dirname "$0")" && pwd)/changing_tree.py
export LC_ALL=C
cd "$WORK"
ROUNDS=${ROUNDS:-2}

command -v python3 >/dev/null || skip "no python3 to make and change the tree"
setup_slate_quill seed

# clean DIR JOBS: a clean of DIR/tree, its console, exit code and report in
# DIR.
clean() {
    local code=0
    (cd "$1" && timeout 60 "$PURGIX_BIN" $(jobs_option "$2") /B /C /Y --json report.json tree \
        >out.txt 2>&1) || code=$?
    echo "$code" >"$1/code.txt"
}

# ---- A tree that changes ----------------------------------------------
n=0
for jobs in $(jobs_settings 4 16 default); do
    for round in $(seq "$ROUNDS"); do
        n=$((n + 1))
        what="$jobs jobs, round $round"
        rm -rf r && mkdir r
        (cd r && python3 "$HELPER" make ../seed tree victim ledger.txt "$n" &&
            python3 "$HELPER" state victim >victim.txt) || fail "$what: no tree made"
        (cd r && exec python3 "$HELPER" mutate ../seed tree victim out ledger.txt ready stop "$n" \
            >steps.txt 2>mutator.err) &
        mutator=$!
        BACKGROUND+=("$mutator")
        waitfor r/ready . || fail "$what: the mutator did not start: $(cat r/mutator.err)"
        clean r "$jobs"
        touch r/stop
        wait "$mutator" || fail "$what: the mutator failed: $(tail -3 r/mutator.err)"
        echo "$what: $(cat r/steps.txt) changes"

        case $(cat r/code.txt) in
        0 | 2) pass ;;
        *) fail "$what: exit $(cat r/code.txt): $(tail -3 r/out.txt)" ;;
        esac
        check_eq "$what: the links' targets" "$(cat r/victim.txt)" \
            "$(cd r && python3 "$HELPER" state victim)"
        problems=$(cd r && python3 "$HELPER" check tree out ledger.txt report.json) &&
            pass || fail "$what: $problems"
    done
done

# ---- A tree that keeps still -------------------------------------------
rm -rf base && mkdir base
(cd base && python3 "$HELPER" make ../seed tree victim ledger.txt 0) || fail "no still tree made"
for dir in one many; do rm -rf "$dir" && mkdir "$dir" && cp -a base/tree "$dir/"; done
clean one 1
settle_run one
check_has "still tree: games cleaned" "Games deleted       : " "$(cat one/out.txt)"
for jobs in $(jobs_settings default 16); do
    rm -rf many/tree && cp -a base/tree many/
    clean many "$jobs"
    settle_run many
    same_runs "still tree, $jobs jobs" one many out.txt code.txt log.txt report.txt left.txt
done

finish
