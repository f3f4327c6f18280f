#!/usr/bin/env bash
# No output of the program (the log, the JSON report) is ever opened over a
# file it reads (the exclude list, a database file), under any name: the run
# ends with a fatal error before anything is emptied or deleted.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_slate_quill seed
printf 'QUILL.EXE quill.dat quill.hi\n' >keep.txt
ln keep.txt keep-link.txt
ln db/main.ovl main-link.ovl
inputs() { cat keep.txt db/* | md5sum; }
before=$(inputs)

# name | arguments (one word each) | text of the fatal error
cases=(
    "log before the list|/Fkeep.txt /Xkeep.txt|Can't open log file  keep.txt"
    "log after the list|/Xkeep.txt /Fkeep.txt|Can't open log file  keep.txt"
    "log through a hard link|/Fkeep-link.txt /Xkeep.txt|Can't open log file  keep-link.txt"
    "report over the list|--json keep.txt /Xkeep.txt|Can't open JSON report  keep.txt"
    "log over the header|/Fdb/purgix.cfg|Can't open log file  db/purgix.cfg"
    "log over the index|/Fdb/main.ovl|Can't open log file  db/main.ovl"
    "log over the records|/Fdb/verify.ovl|Can't open log file  db/verify.ovl"
    "log over an overlay|/Fdb/files0.ovl|Can't open log file  db/files0.ovl"
    "log over a linked index|/Fmain-link.ovl|Can't open log file  main-link.ovl"
    "report over an overlay|--json db/files0.ovl|Can't open JSON report  db/files0.ovl"
    "report over the header|--json=db/purgix.cfg|Can't open JSON report  db/purgix.cfg"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name args text <<<"$c"
    rm -rf tree
    cp -a seed tree
    # shellcheck disable=SC2086
    run out code "$PURGIX_BIN" /B /C /Y $args tree
    err=$(cat "$WORK/stderr")
    check_eq "$name: exit" 1 "$code"
    check_has "$name: told" "Fatal error:  $text" "$err"
    check_has "$name: why" "is a file this run reads" "$err"
    check_eq "$name: inputs untouched" "$before" "$(inputs)"
    check_eq "$name: nothing deleted" "$(cd seed && find . | sort)" "$(cd tree && find . | sort)"
done

# The default log under a name that is a database file.
mkdir -p here && ln db/verify.ovl here/purgix.log
(cd here && run out code "$PURGIX_BIN" /B /L ../seed && echo "$code" >code.txt)
check_eq "default log over the records: exit" 1 "$(cat here/code.txt)"
check_eq "default log over the records: inputs untouched" "$before" "$(inputs)"

# Beside them, other names still work.
rm -rf tree && cp -a seed tree
run out code "$PURGIX_BIN" /B /C /Y /Fother.log --json other.json /Xkeep.txt tree
check_eq "other names: exit" 0 "$code"
check_eq "other names: the listed game kept" "QUILL.EXE quill.dat quill.hi" \
    "$(ls tree/QUILL | tr '\n' ' ' | sed 's/ $//')"
check_eq "other names: inputs untouched" "$before" "$(inputs)"

finish
