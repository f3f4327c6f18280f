#!/usr/bin/env bash
# SIGINT and SIGTERM at a batch search with eight jobs, while the helper
# threads are reading ahead: each run ends with 128 + the signal's number
# and a whole log. Under the thread sanitizer (`make tsan`, every report
# fatal with exit code 66) this is the run in which the handler's flag meets
# the helpers that look at it.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

setup_slate seed
# Enough directories, with executables to sample, that the helpers are still
# at work when the signal lands; few enough to be made in a second or two.
mkdir tree
(cd tree && mkdir -p d{1..100}/e{1..100} &&
    for d in d{1..100}; do touch $d/e{1..100}/f{1..4}.txt $d/e{1..100}/g{1..2}.exe; done)
cp -r seed/SLATE tree/d7/e7/SLATE

# The signal comes at several depths into the walk: the helpers are busiest
# some way in, not at its start.
for sig in INT TERM; do
    want=$((128 + $(kill -l $sig)))
    round=0
    for delay in 0 0.02 0.05 0.1 0.15; do
        round=$((round + 1))
        rm -f walk.log
        "$PURGIX_BIN" /B /L --jobs 8 /F"$WORK/walk.log" tree </dev/null >out.txt 2>err.txt &
        pid=$!
        # The header is written once the walk has begun.
        deadline=$((SECONDS + 20))
        while [ ! -s walk.log ] && [ $SECONDS -lt $deadline ] && kill -0 $pid 2>/dev/null; do
            sleep 0.005
        done
        sleep $delay
        kill -s $sig $pid 2>/dev/null
        code=0
        wait $pid || code=$?
        if [ "$code" -eq 0 ]; then
            echo "round $round of SIG$sig: the walk was over before the signal"
            continue
        fi
        check_eq "SIG$sig round $round: exit" "$want" "$code"
        grep -q ThreadSanitizer err.txt && fail "SIG$sig round $round: $(grep -m1 WARNING err.txt)" || pass
        case "$(tail -c 2 walk.log | od -An -c | tr -d ' ')" in
        '\n\n') pass ;;
        *) fail "SIG$sig round $round: the log ends mid-entry" ;;
        esac
    done
done

finish
