#!/usr/bin/env bash
# A batch clean tells by its exit code whether every file that was to go
# went: 2 when any could not (after the final results, which still count
# what was deleted), 0 otherwise; the JSON summary counts the failures.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

can_drop_privileges || skip "needs a user the files can be kept from (setpriv and nobody)"
setup_slate_quill seed
chmod -R a+rX "$WORK"
mkdir out && chmod 777 out

# name | who runs it | switches | exit | files deleted | files failed
cases=(
    "own files, deleted|self|/C /Y|0|7|0"
    "another's files|nobody|/C /Y|2|0|7"
    "another's files, only logged|nobody|/L|0|0|0"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name who switches code_want deleted_want failed_want <<<"$c"
    rm -rf tree out/report.json
    cp -a seed tree
    chmod -R a+rX tree
    prefix=()
    [ "$who" = nobody ] && prefix=(as_user)
    # shellcheck disable=SC2086
    run out code "${prefix[@]}" "$PURGIX_BIN" /B $switches /F/dev/null --json out/report.json tree
    check_eq "$name: exit" "$code_want" "$code"
    check_has "$name: results shown" "Files deleted       : $deleted_want" "$out"
    summary=$(tail -1 out/report.json 2>/dev/null)
    check_has "$name: summary failures" "\"files_failed\":$failed_want" "$summary"
    check_has "$name: summary exit" "\"exit_status\":$code_want" "$summary"
    if [ "$failed_want" -gt 0 ]; then
        check_has "$name: told" "Can't delete SLATE.EXE" "$out"
    fi
done

finish
