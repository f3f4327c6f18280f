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

# The log and the report never share a file: standard output that is the
# log's file (or the default log's) is no place for the report, and a log
# chosen at the menu under the report's name is refused like any name that
# cannot be opened.
rm -rf tree && cp -a seed tree
code=0
"$PURGIX_BIN" /B /C /Y --json - /Fout.txt tree >out.txt 2>"$WORK/stderr" </dev/null || code=$?
check_eq "report on the log's file: exit" 1 "$code"
check_has "report on the log's file: told" "Can't open JSON report  -" "$(cat "$WORK/stderr")"
check_has "report on the log's file: why" "standard output is the log file" "$(cat "$WORK/stderr")"
check_eq "report on the log's file: nothing deleted" "$(cd seed && find . | sort)" "$(cd tree && find . | sort)"
mkdir -p there
(cd there && code=0 && "$PURGIX_BIN" /B /L --json - ../seed >purgix.log 2>/dev/null </dev/null || code=$? && echo "$code" >code.txt)
check_eq "report on the default log's file: exit" 1 "$(cat there/code.txt)"
# Refused, another name, then a log-only search.
rm -rf tree && cp -a seed tree
STDIN=$'nfr.json\nother.log\nl' run out code "$PURGIX_BIN" /B /C --json r.json /Fz.log tree
check_has "log over the report at the menu: refused" "Can't open log file" "$out"
check_has "log over the report at the menu: the search logged elsewhere" "Game found" "$(cat other.log)"
check_eq "log over the report at the menu: every line the report's own" "0" "$(grep -cv '^{"type":"' r.json)"
check_has "log over the report at the menu: the report whole" '"type":"summary"' "$(tail -1 r.json)"
check_eq "log over the report at the menu: nothing deleted" "$(cd seed && find . | sort)" "$(cd tree && find . | sort)"
# The file the answers come from, named as the log at the menu: the log's
# text would answer the next question (the read-only one here).
rm -rf tree && cp -a seed tree && chmod 444 tree/QUILL/quill.hi
printf 'nfans.txt\nother.log\ncy' >ans.txt
c=0
"$PURGIX_BIN" /B /C tree <ans.txt >out.txt 2>stderr || c=$?
check_eq "log over the answers at the menu: exit" 1 "$c"
check_has "log over the answers at the menu: refused" "Can't open log file" "$(cat out.txt)"
check_has "log over the answers at the menu: the answers ran out" "Keyboard input ended" "$(cat stderr)"
check_eq "log over the answers at the menu: the answers kept" $'nfans.txt\nother.log\ncy' "$(cat ans.txt)"
check_has "log over the answers at the menu: logged elsewhere" "Game found" "$(cat other.log)"
[ -f tree/QUILL/quill.hi ] && pass || fail "log over the answers at the menu: the read-only file deleted"

# The exclude list as standard input, where a clean's questions read their
# answers: its bytes ("y" of yslate) would answer them. A log-only run asks
# nothing and may read it there.
printf 'yslate.hi\n' >ylist.txt
for name in /dev/stdin ylist.txt; do
    rm -rf tree && cp -a seed tree
    c=0
    "$PURGIX_BIN" /B /C /F/dev/null "/X$name" tree <ylist.txt >/dev/null 2>stderr || c=$?
    check_eq "the list as the answers, $name: exit" 1 "$c"
    check_has "the list as the answers, $name: told" "Standard input is a file this run reads or writes" "$(cat stderr)"
    check_eq "the list as the answers, $name: nothing deleted" "$(cd seed && find . | sort)" "$(cd tree && find . | sort)"
done
# So would an earlier report or log under the name this run writes.
for args in "--json ylist.txt" "/Fylist.txt"; do
    rm -rf tree && cp -a seed tree
    c=0
    # shellcheck disable=SC2086
    "$PURGIX_BIN" /B /C $args tree <ylist.txt >/dev/null 2>stderr || c=$?
    check_eq "the output as the answers, $args: exit" 1 "$c"
    check_has "the output as the answers, $args: told" "Standard input is a file this run reads or writes" "$(cat stderr)"
    check_eq "the output as the answers, $args: nothing deleted" "$(cd seed && find . | sort)" "$(cd tree && find . | sort)"
done
# Standard output or error in the file of the answers: the run's own lines
# (the report's with --json -) would be read back as answers. One real n,
# then nothing.
for name in console report errors; do
    rm -rf tree && cp -a seed tree
    printf n >answers.txt
    c=0
    case $name in
    console) "$PURGIX_BIN" /B /C /F/dev/null tree <answers.txt >>answers.txt 2>stderr || c=$? ;;
    report) "$PURGIX_BIN" /B /C /F/dev/null --json - tree <answers.txt >>answers.txt 2>stderr || c=$? ;;
    errors) "$PURGIX_BIN" /B /C /F/dev/null tree <answers.txt >/dev/null 2>>answers.txt || c=$? ;;
    esac
    check_eq "the $name as the answers: exit" 1 "$c"
    check_has "the $name as the answers: told" "Standard input is a file this run reads or writes" \
        "$(cat answers.txt stderr)"
    check_eq "the $name as the answers: nothing deleted" "$(cd seed && find . | sort)" "$(cd tree && find . | sort)"
done
c=0
"$PURGIX_BIN" /B /L /F/dev/null /X/dev/stdin tree <ylist.txt >/dev/null 2>stderr || c=$?
check_eq "the list on standard input of a log-only run: exit" 0 "$c"

# Beside them, other names still work.
rm -rf tree && cp -a seed tree
run out code "$PURGIX_BIN" /B /C /Y /Fother.log --json other.json /Xkeep.txt tree
check_eq "other names: exit" 0 "$code"
check_eq "other names: the listed game kept" "QUILL.EXE quill.dat quill.hi" \
    "$(ls tree/QUILL | tr '\n' ' ' | sed 's/ $//')"
check_eq "other names: inputs untouched" "$before" "$(inputs)"

finish
