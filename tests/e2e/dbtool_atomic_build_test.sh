#!/usr/bin/env bash
# A build killed at any moment (SIGKILL, injected by strace at the n-th call
# of each kind that puts files in place) leaves the old database or the new
# one, never files of both; the next build clears what the killed one left.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"

need_strace

# Two databases that differ in every file.
two_builds
"$DBTOOL" build old.manifest ref-old >/dev/null || fail "old reference"
"$DBTOOL" build new.manifest ref-new >/dev/null || fail "new reference"
state() { (cd "$1" && for f in purgix.cfg main.ovl verify.ovl files*.ovl; do
    [ -f "$f" ] && printf '%s %s\n' "$f" "$(md5sum <"$f")"
done) }
old_state=$(state ref-old)
new_state=$(state ref-new)
[ "$old_state" != "$new_state" ] && pass || fail "the references differ"

# A directory of the database's own, as an installed one is.
fresh_db() {
    rm -rf db .db.purgix-db.*
    "$DBTOOL" build old.manifest db >/dev/null || fail "old build"
    chmod 750 db
}

kills=0
for call in renameat2 rename renameat fsync mkdirat unlinkat; do
    for n in 1 2 3 4 5 6; do
        fresh_db
        # The shell's own word on the killed job goes where the output goes.
        { timeout 60 strace -f -qq -o /dev/null -e trace="$call" \
            -e inject="$call":signal=KILL:when="$n" "$DBTOOL" build new.manifest db; } >/dev/null 2>&1
        now=$(state db)
        case "$now" in
        "$old_state") kills=$((kills + 1)) ;;
        "$new_state") ;;
        *) fail "killed at $call #$n: a database of neither build"$'\n'"$now" ;;
        esac
        # The next build finishes the job and leaves nothing of the killed one.
        "$DBTOOL" build new.manifest db >/dev/null || fail "$call #$n: the next build"
        check_eq "$call #$n: the next build's database" "$new_state" "$(state db)"
        check_eq "$call #$n: nothing left beside it" "" "$(ls -a | grep '^\.db\.purgix-db' || true)"
        check_eq "$call #$n: nothing else in it" "files0.ovl main.ovl purgix.cfg verify.ovl" \
            "$(ls -A db | tr '\n' ' ' | sed 's/ $//')"
        check_eq "$call #$n: the directory's mode" 750 "$(stat -c %a db)"
    done
done
# Some kill must have come before the new database was in.
[ "$kills" -gt 0 ] && pass || fail "no kill left the old database"

# A directory that holds more than the database (a build directory, the
# program's own) is never moved from under its users: the files go in one by
# one, the user's entries stay, and so does the directory itself.
rm -rf shared && "$DBTOOL" build old.manifest shared >/dev/null
echo mine >shared/notes.txt && mkdir shared/keep
ino=$(stat -c %i shared)
"$DBTOOL" build new.manifest shared >/dev/null || fail "shared: build"
check_eq "shared: the database" "$new_state" "$(state shared)"
check_eq "shared: the same directory" "$ino" "$(stat -c %i shared)"
check_eq "shared: the user's entries" "files0.ovl keep main.ovl notes.txt purgix.cfg verify.ovl" \
    "$(ls -A shared | tr '\n' ' ' | sed 's/ $//')"

# Something else under the mark's name (a FIFO, which an open for writing
# would wait on with the signals held, or a link) is refused at once; the
# database in place stays as it was, and so does the entry.
for odd in fifo link; do
    rm -rf shared && "$DBTOOL" build old.manifest shared >/dev/null
    echo mine >shared/notes.txt
    case $odd in
    fifo) mkfifo shared/.purgix-db.building ;;
    link) ln -s notes.txt shared/.purgix-db.building ;;
    esac
    code=0
    timeout -s KILL 20 "$DBTOOL" build new.manifest shared >/dev/null 2>err.txt || code=$?
    check_eq "shared, $odd at the mark: exit code" 1 "$code"
    check_has "shared, $odd at the mark: message" ".purgix-db.building: not a regular file" \
        "$(cat err.txt)"
    check_eq "shared, $odd at the mark: the database" "$old_state" "$(state shared)"
    check_eq "shared, $odd at the mark: nothing else left" \
        ".purgix-db.building files0.ovl main.ovl notes.txt purgix.cfg verify.ovl" \
        "$(ls -A shared | tr '\n' ' ' | sed 's/ $//')"
    check_eq "shared, $odd at the mark: the user's file" mine "$(cat shared/notes.txt)"
done

# Temporary files of the kind earlier builds left in the directory go too.
fresh_db
: >db/.main.ovl.123.0
: >db/.purgix.cfg.99.7
"$DBTOOL" build new.manifest db >/dev/null || fail "build over old temporaries"
check_eq "old temporaries cleared" "" "$(ls -A db | grep '^\.' || true)"

# A build through a link to the directory replaces what the link names.
fresh_db
ln -s db dblink
"$DBTOOL" build new.manifest dblink >/dev/null || fail "build through a link"
[ -L dblink ] && pass || fail "the link was replaced"
check_eq "through a link: the database" "$new_state" "$(state db)"

# A directory the database shares with other files is filled file by file:
# killed between two renames it holds files of both builds, and then the
# scanner refuses it until a build has put a whole database in place.
mkdir -p empty
refusals=0
for n in 1 2 3 4 5; do
    rm -rf shared
    mkdir shared
    echo "not the database's" >shared/README
    "$DBTOOL" build old.manifest shared >/dev/null || fail "shared: old build"
    { timeout 60 strace -f -qq -o /dev/null -e trace=renameat,rename,renameat2 \
        -e inject=renameat,rename,renameat2:signal=KILL:when="$n" \
        "$DBTOOL" build new.manifest shared; } >/dev/null 2>&1
    now=$(state shared)
    out=$(PURGIX=$WORK/shared timeout 30 "$PURGIX_BIN" /B /L empty 2>&1 </dev/null)
    code=$?
    if [ -e shared/.purgix-db.building ]; then
        refusals=$((refusals + 1))
        check_eq "shared, killed at rename #$n: refused" 1 "$code"
        case "$out" in
        *"game database incomplete"*"run purgix-db build again"*) pass ;;
        *) fail "shared, killed at rename #$n: no clear word: $out" ;;
        esac
    else
        case "$now" in
        "$old_state" | "$new_state") pass ;;
        *) fail "shared, killed at rename #$n: files of both builds and no mark"$'\n'"$now" ;;
        esac
        check_eq "shared, killed at rename #$n: a whole database is read" 0 "$code"
    fi
    "$DBTOOL" build new.manifest shared >/dev/null || fail "shared #$n: the next build"
    check_eq "shared #$n: the next build's database" "$new_state" "$(state shared)"
    check_eq "shared #$n: the mark is gone" "" "$(ls -A shared | grep building || true)"
    check_eq "shared #$n: the other file stays" "not the database's" "$(cat shared/README)"
    PURGIX=$WORK/shared timeout 30 "$PURGIX_BIN" /B /L empty >/dev/null 2>&1 </dev/null
    check_eq "shared #$n: the scanner reads it again" 0 "$?"
done
[ "$refusals" -gt 0 ] && pass || fail "no kill came between two renames"

# Two builds at once into one place: the second waits for the first instead
# of clearing its work for a killed build's (which failed the first, or put
# a database without some of its files in place). The first is held still
# (SIGSTOP at its second fsync) while the second starts.
for where in db shared; do
    rm -rf db shared .db.purgix-db.* .shared.purgix-db.*
    mkdir shared && echo mine >shared/notes.txt
    "$DBTOOL" build new.manifest "$where" >/dev/null || fail "$where: first build"
    rm -f trace.txt
    # The leak check of a sanitized build cannot run under strace.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o trace.txt \
        -e trace=fsync -e inject=fsync:signal=STOP:when=2 \
        "$DBTOOL" build old.manifest "$where" >first.txt 2>&1 &
    tracer=$!
    # Held once strace says so (a sanitized build on a busy machine takes
    # its time to get there).
    held=
    for _ in $(seq 3000); do
        held=$(sed -n 's/^\([0-9]*\) *--- stopped by SIGSTOP ---$/\1/p' trace.txt 2>/dev/null)
        [ -n "$held" ] && break
        kill -0 "$tracer" 2>/dev/null || break
        sleep 0.02
    done
    if [ -z "$held" ]; then
        fail "$where: the first build was never held"
        kill -KILL "$tracer" 2>/dev/null
        wait "$tracer"
        continue
    fi
    "$DBTOOL" build new.manifest "$where" >second.txt 2>&1 &
    second=$!
    for _ in $(seq 3000); do
        grep -q waiting second.txt && break
        kill -0 "$second" 2>/dev/null || break
        sleep 0.02
    done
    check_has "$where: the second build says it waits" \
        "$where: another build is writing it; waiting for it" "$(cat second.txt)"
    kill -CONT "$held"
    wait "$tracer"
    check_eq "$where: the first build: exit code" 0 "$?"
    check_eq "$where: the first build's word" \
        "purgix-db: wrote 1 games (0 deleted, 0 duplicates) to $where" "$(cat first.txt)"
    wait "$second"
    check_eq "$where: the second build: exit code" 0 "$?"
    check_eq "$where: the last build's database" "$new_state" "$(state "$where")"
    check_eq "$where: nothing left beside it" "" "$(ls -a | grep "^\.$where\.purgix-db" || true)"
done

# A lock file another user put under the lock's name (open to all, and held
# by that user) holds no build up: only a file of the builder's own counts.
if can_drop_privileges && command -v flock >/dev/null; then
    rm -rf db .db.purgix-db.*
    touch .db.purgix-db.lock && chown nobody .db.purgix-db.lock && chmod 666 .db.purgix-db.lock
    as_user flock -o .db.purgix-db.lock sleep 25 &
    holder=$!
    for _ in $(seq 500); do
        flock -n .db.purgix-db.lock true 2>/dev/null || break
        sleep 0.02
    done
    code=0
    timeout 20 "$DBTOOL" build old.manifest db >planted.txt 2>&1 || code=$?
    check_eq "a planted lock: the build's exit code" 0 "$code"
    check_eq "a planted lock: the build's word" \
        "purgix-db: wrote 1 games (0 deleted, 0 duplicates) to db" "$(cat planted.txt)"
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    rm -f .db.purgix-db.lock
fi

finish
