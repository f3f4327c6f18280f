#!/usr/bin/env bash
# The benchmark: generates trees and game databases, checks that purgix finds
# exactly the planted games, and times it against find and fdfind.
#
#   bash bench/run.sh [BUILD] [--quick] [--large | --no-large] [--work DIR]
#                     [--runs N] [--rounds N] [--cold | --no-cold]
#                     [--cold-rounds N] [--strict] [--micro]
#
# BUILD       build directory (default build-bench); configured with
#             -DPURGIX_BENCH=ON and built here
# --quick     the small tree only, few runs: a smoke test
# --large     also the 1,000,000-file tree (on by default; --no-large skips it)
# (besides)   the huge directory: one directory of 200,000 files holding 100
#             games to be found (not with --quick)
# --work DIR  where trees live (default /tmp/purgix-bench, or $PURGIX_BENCH_DIR);
#             a tree made with the same parameters and generator is reused
# --runs N    timed runs per walker (default 12, 6 on the large tree), split
#             into --rounds N hyperfine runs (default 3)
# --cold      the cold round (on by default, off with --quick; --cold with
#             --quick runs it on the small tree, 2 rounds): the medium and
#             large trees are written once into a loop-mounted ext4 image,
#             unmounted and mounted again before every timed command, so each
#             starts with none of the tree cached; needs root, a loop device
#             and mkfs.ext4; without the image, as root, the whole machine's
#             caches are dropped instead; otherwise it is skipped, with a
#             message
# --no-cold   no cold round
# --cold-rounds N  rounds of the cold round (default 5, 3 on the large tree)
# --strict    exit non-zero when a speed or memory target is missed
# --micro     also run the micro-benchmarks
#
# Exit status: 0 when every check passed; 1 when purgix missed or invented a
# game, miscounted, deleted the wrong files, or failed; 2 on bad usage; 3
# when --strict and a target was missed.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=""
QUICK=0
LARGE=1
STRICT=0
MICRO=0
RUNS=""
ROUNDS=3
COLD=""
COLD_ROUNDS=""
WORK=${PURGIX_BENCH_DIR:-/tmp/purgix-bench}

while [ $# -gt 0 ]; do
    case "$1" in
    --quick) QUICK=1 ;;
    --large) LARGE=1 ;;
    --no-large) LARGE=0 ;;
    --strict) STRICT=1 ;;
    --micro) MICRO=1 ;;
    --cold) COLD=1 ;;
    --no-cold) COLD=0 ;;
    --cold-rounds) COLD_ROUNDS=${2:?--cold-rounds needs a number}; shift ;;
    --work) WORK=${2:?--work needs a directory}; shift ;;
    --runs) RUNS=${2:?--runs needs a number}; shift ;;
    --rounds) ROUNDS=${2:?--rounds needs a number}; shift ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) [ -z "$BUILD" ] || { echo "run.sh: one build directory only" >&2; exit 2; }
       BUILD=$1 ;;
    esac
    shift
done
[ -n "$BUILD" ] || BUILD=build-bench
case "$BUILD" in /*) ;; *) BUILD=$REPO/$BUILD ;; esac
case "$WORK" in /*) ;; *) WORK=$PWD/$WORK ;; esac
case "$RUNS" in '' | *[!0-9]* | 0) [ -z "$RUNS" ] || { echo "run.sh: bad --runs" >&2; exit 2; } ;; esac
case "$ROUNDS" in *[!0-9]* | 0 | '') echo "run.sh: bad --rounds" >&2; exit 2 ;; esac
case "$COLD_ROUNDS" in '' | *[!0-9]* | 0) [ -z "$COLD_ROUNDS" ] || { echo "run.sh: bad --cold-rounds" >&2; exit 2; } ;; esac
[ -n "$COLD" ] || COLD=$((QUICK ? 0 : 1))

say() { printf '%s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; FAILED=1; }
FAILED=0
MISSED=0

# --- Tools -------------------------------------------------------------------
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v fdfind >/dev/null || need+=(fd-find)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh: missing ${need[*]}; install them (apt-get install -y ${need[*]}) or run as root" >&2
        exit 1
    fi
    say "Installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q "${need[@]}" >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null && apt-get install -y -q "${need[@]}" >/dev/null; }
fi

# --- Build -------------------------------------------------------------------
say "Building in $BUILD"
cmake -S "$REPO" -B "$BUILD" -DPURGIX_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target purgix purgix-db purgix_gentree purgix_micro >/dev/null
PURGIX_BIN=$BUILD/purgix
DBTOOL=$BUILD/purgix-db
GENTREE=$BUILD/bench/gentree
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
if [ "$(cache_value PURGIX_SANITIZE)" = ON ] || [ "$(cache_value CMAKE_BUILD_TYPE)" = Debug ]; then
    say "WARNING: $BUILD is a sanitizer or debug build; its times say little"
fi

mkdir -p "$WORK"
RUNDIR=$(mktemp -d "$WORK/run.XXXXXX")
# The cold round's image: its loop device and mount point, while they exist.
COLD_DEV=""
COLD_MNT=""
# cold_release: unmounts the image and detaches its loop device.
cold_release() {
    local ok=0
    if [ -n "$COLD_MNT" ] && mountpoint -q "$COLD_MNT"; then
        local i
        for i in 1 2 3 4 5; do
            umount "$COLD_MNT" 2>/dev/null && break
            sleep 1
        done
        mountpoint -q "$COLD_MNT" && { echo "run.sh: cannot unmount $COLD_MNT" >&2; ok=1; }
    fi
    if [ -n "$COLD_DEV" ]; then
        losetup -d "$COLD_DEV" 2>/dev/null || { echo "run.sh: cannot detach $COLD_DEV" >&2; ok=1; }
        COLD_DEV=""
    fi
    return $ok
}
# Never removes anything on a file system still mounted below RUNDIR.
trap 'cold_release || true; rm -rf --one-file-system "$RUNDIR"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A tree is reused when it was made with the same parameters by the same
# generator sources.
GEN_HASH=$(cat "$REPO/bench/gentree.cpp" "$REPO/tools/dbwrite.cpp" "$REPO/tools/manifest.cpp" \
    "$REPO/database/sample.cpp" | sha1sum | cut -c1-16)

# prepare_tree NAME FILES PLANTED [--flat]: the tree, its manifest, lists and
# database; --flat puts every file and game in the one directory.
prepare_tree() {
    local name=$1 files=$2 planted=$3 flat=${4:-} dir=$WORK/$1
    local params="--files $files --games 2280 --planted $planted --seed 1 $flat gen=$GEN_HASH"
    if [ -f "$dir/params" ] && [ "$(cat "$dir/params")" = "$params" ]; then
        say "Reusing the $name tree in $dir/tree"
    else
        rm -rf "$dir"
        mkdir -p "$dir"
        say "Generating the $name tree ($files files) in $dir/tree"
        local t0=$SECONDS
        "$GENTREE" --files "$files" --games 2280 --planted "$planted" --seed 1 $flat \
            --manifest "$dir/games.manifest" --tree "$dir/tree" \
            --expected "$dir/expected-found.txt" --deleted "$dir/expected-deleted.txt" \
            --summary "$dir/summary"
        say "  generated in $((SECONDS - t0)) s"
        printf '%s\n' "$params" >"$dir/params"
    fi
    rm -rf "$dir/db" && mkdir -p "$dir/db"
    "$DBTOOL" build "$dir/games.manifest" "$dir/db" >/dev/null
}

summary_value() { sed -n "s/^$2=//p" "$WORK/$1/summary"; }

# peak_rss_kb CMD...: runs CMD (output discarded) and prints its peak RSS.
peak_rss_kb() {
    /usr/bin/time -v -o "$RUNDIR/time.txt" "$@" >/dev/null 2>&1 || true
    sed -n 's/.*Maximum resident set size (kbytes): //p' "$RUNDIR/time.txt"
}

# found_games LOG TREE: the relative paths of the games a log names, sorted.
found_games() {
    tr -d '\r' <"$1" | sed -n 's/^Game found        : //p' | sed 's#//*#/#g' |
        awk -v p="$2/" 'index($0, p) == 1 { $0 = substr($0, length(p) + 1) } { print }' |
        LC_ALL=C sort
}

# check_log NAME LOG TREE CONSOLE: the log and console of one run against what
# the generator planted and counted.
check_log() {
    local name=$1 log=$2 tree=$3 console=$4 dir=$WORK/$1
    if [ ! -f "$log" ]; then
        fail "$name: purgix wrote no log"
        return
    fi
    found_games "$log" "$tree" >"$RUNDIR/found.txt"
    LC_ALL=C sort "$dir/expected-found.txt" >"$RUNDIR/expected.txt"
    local missed invented
    missed=$(LC_ALL=C comm -23 "$RUNDIR/expected.txt" "$RUNDIR/found.txt" | wc -l)
    invented=$(LC_ALL=C comm -13 "$RUNDIR/expected.txt" "$RUNDIR/found.txt" | wc -l)
    if [ "$missed" -ne 0 ] || [ "$invented" -ne 0 ]; then
        fail "$name: $missed planted games missed, $invented invented"
        LC_ALL=C comm -3 "$RUNDIR/expected.txt" "$RUNDIR/found.txt" | head -10 | sed 's/^/  /' >&2
    fi
    local files exes got
    files=$(summary_value "$name" files)
    exes=$(summary_value "$name" executables)
    got=$(tr -d '\r' <"$log" | sed -n 's/^Exe\/Com files checked : //p' | tail -1)
    [ "$got" = "$exes" ] || fail "$name: log says ${got:-nothing} executables checked, the tree has $exes"
    got=$(tr -d '\r' <"$log" | sed -n 's/^Total files checked   : //p' | tail -1)
    [ "$got" = "$files" ] || fail "$name: log says ${got:-nothing} files checked, the tree has $files"
    # The console's results follow the bell.
    got=$(tr -d '\a\r' <"$console" | sed -n 's/^Total files checked : //p' | tail -1)
    [ "$got" = "$files" ] || fail "$name: console says ${got:-nothing} files checked, the tree has $files"
    got=$(tr -d '\a\r' <"$console" | sed -n 's/^Games found         : //p' | tail -1)
    local want
    want=$(wc -l <"$dir/expected-found.txt")
    [ "$got" = "$want" ] || fail "$name: console says ${got:-nothing} games found, $want were planted to be"
}

# Regular files and links of a tree, relative, sorted.
tree_listing() { (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort); }

declare -A MEAN SD MEDIAN RSS RATIO
RESULTS=()

# combine_rounds ALL: one line per command from the rounds' lines
# (round,command,mean,stddev,median,...): the mean of the means, the pooled
# standard deviation, the median of the medians.
combine_rounds() {
    echo command,mean,stddev,median
    awk -F, '{ n[$2]++; m[$2] += $3; q[$2] += $4 * $4 + $3 * $3; med[$2, n[$2]] = $5
               if (!($2 in seen)) { seen[$2] = 1; order[++k] = $2 } }
        END { for (i = 1; i <= k; i++) { c = order[i]; c_n = n[c]; mean = m[c] / c_n
                  var = q[c] / c_n - mean * mean; if (var < 0) var = 0
                  for (a = 1; a <= c_n; a++) v[a] = med[c, a]
                  for (a = 1; a <= c_n; a++) for (b = a + 1; b <= c_n; b++)
                      if (v[b] < v[a]) { t = v[a]; v[a] = v[b]; v[b] = t }
                  mid = c_n % 2 ? v[(c_n + 1) / 2] : (v[c_n / 2] + v[c_n / 2 + 1]) / 2
                  printf "%s,%.6f,%.6f,%.6f\n", c, mean, sqrt(var), mid } }' "$1"
}

# round_ratio ALL A B: the median over the rounds of A's median / B's median.
round_ratio() {
    awk -F, -v a="$2" -v b="$3" '$2 == a { x[$1] = $5 } $2 == b { y[$1] = $5 }
        END { for (r in x) if (y[r] > 0) v[++n] = x[r] / y[r]
              for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
                  if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
              if (n) printf "%.2f", n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }' "$1"
}

# read_csv CSV NAME: mean, standard deviation and median of each command of
# one hyperfine run.
read_csv() {
    local csv=$1 key=$2
    while IFS=, read -r cmd mean sd median _; do
        [ "$cmd" = command ] && continue
        MEAN[$key/$cmd]=$mean
        SD[$key/$cmd]=$sd
        MEDIAN[$key/$cmd]=$median
    done <"$csv"
}

# bench_tree NAME: checks and times one tree.
bench_tree() {
    local name=$1 dir=$WORK/$1 tree=$WORK/$1/tree runs=$2 cruns=$3
    export PURGIX=$dir/db
    # purgix runs in RUNDIR and is given its paths relative to it: an
    # argument that begins with '/' is read as a switch.
    local rtree=../$name/tree rcopy=../$name/copy

    say "Checking purgix /B /L on the $name tree"
    local rc=0
    (cd "$RUNDIR" && rm -f purgix.log &&
        /usr/bin/time -v -o "$RUNDIR/time.txt" "$PURGIX_BIN" /B /L "$rtree" >"$RUNDIR/console.txt") ||
        rc=$?
    [ "$rc" -eq 0 ] || fail "$name: purgix /B /L exited with $rc"
    RSS[$name/purgix /B /L]=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$RUNDIR/time.txt")
    check_log "$name" "$RUNDIR/purgix.log" "$rtree" "$RUNDIR/console.txt"

    RSS[$name/find]=$(peak_rss_kb find "$tree" -type f)
    RSS[$name/fdfind]=$(peak_rss_kb fdfind -j1 -u -t f . "$tree")

    # Several short hyperfine runs rather than one long one: each compares
    # the walkers over a few seconds, so a neighbour's burst of work on a
    # shared machine weighs on one round, not on one walker.
    local per=$(((runs + ROUNDS - 1) / ROUNDS)) r
    say "Timing the $name tree ($ROUNDS rounds of $per runs)"
    rm -f "$RUNDIR/walk-all.csv" "$RUNDIR/walk.csv" "$RUNDIR/clean.csv"
    for ((r = 1; r <= ROUNDS; r++)); do
        rm -f "$RUNDIR/walk-round.csv"
        (cd "$RUNDIR" && hyperfine -N --style basic --warmup $((r == 1 ? 2 : 1)) --runs "$per" \
            --export-json "$dir/hyperfine-walk-$r.json" --export-csv "$RUNDIR/walk-round.csv" \
            -n find "find $rtree -type f" \
            -n fdfind "fdfind -j1 -u -t f . $rtree" \
            -n "purgix /B /L" "$PURGIX_BIN /B /L $rtree" \
            -n "purgix --jobs 1 /B /L" "$PURGIX_BIN --jobs 1 /B /L $rtree") | sed 's/^/  /' ||
            fail "$name: a timed walker failed"
        [ -f "$RUNDIR/walk-round.csv" ] &&
            tail -n +2 "$RUNDIR/walk-round.csv" | sed "s/^/$r,/" >>"$RUNDIR/walk-all.csv"
    done
    if [ -f "$RUNDIR/walk-all.csv" ]; then
        combine_rounds "$RUNDIR/walk-all.csv" >"$RUNDIR/walk.csv"
        read_csv "$RUNDIR/walk.csv" "$name"
        RATIO[$name]=$(round_ratio "$RUNDIR/walk-all.csv" "purgix /B /L" find)
        RATIO[$name/1]=$(round_ratio "$RUNDIR/walk-all.csv" "purgix --jobs 1 /B /L" find)
    fi

    # Cleaning runs on a fresh copy each time; the last run's log, console
    # and copy are then checked like the search's.
    say "Timing purgix /B /C /Y on fresh copies of the $name tree ($cruns runs)"
    rc=0
    (cd "$RUNDIR" && rm -f purgix.log && hyperfine -N --style basic --runs "$cruns" \
        --prepare "bash -c 'rm -rf $dir/copy && cp -a $tree $dir/copy'" \
        --output "$RUNDIR/console.txt" \
        --export-json "$dir/hyperfine-clean.json" --export-csv "$RUNDIR/clean.csv" \
        -n "purgix --jobs 1 /B /C /Y" "$PURGIX_BIN --jobs 1 /B /C /Y $rcopy" \
        -n "purgix /B /C /Y" "/usr/bin/time -v -o $RUNDIR/time.txt $PURGIX_BIN /B /C /Y $rcopy") |
        sed 's/^/  /' || rc=$?
    if [ "$rc" -ne 0 ] || [ ! -f "$RUNDIR/clean.csv" ]; then
        fail "$name: purgix /B /C /Y failed"
    else
        read_csv "$RUNDIR/clean.csv" "$name"
        RSS[$name/purgix /B /C /Y]=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$RUNDIR/time.txt")
        check_log "$name" "$RUNDIR/purgix.log" "$rcopy" "$RUNDIR/console.txt"
        tree_listing "$tree" >"$RUNDIR/before.txt"
        tree_listing "$dir/copy" >"$RUNDIR/after.txt"
        LC_ALL=C comm -23 "$RUNDIR/before.txt" "$RUNDIR/after.txt" >"$RUNDIR/gone.txt"
        LC_ALL=C sort "$dir/expected-deleted.txt" >"$RUNDIR/expected-gone.txt"
        if ! cmp -s "$RUNDIR/gone.txt" "$RUNDIR/expected-gone.txt"; then
            fail "$name: cleaning deleted $(wc -l <"$RUNDIR/gone.txt") files, expected $(wc -l <"$RUNDIR/expected-gone.txt")"
            LC_ALL=C comm -3 "$RUNDIR/expected-gone.txt" "$RUNDIR/gone.txt" | head -10 | sed 's/^/  /' >&2
        fi
        [ "$(LC_ALL=C comm -13 "$RUNDIR/before.txt" "$RUNDIR/after.txt" | wc -l)" -eq 0 ] ||
            fail "$name: cleaning left files that were not in the tree"
    fi
    rm -rf "$dir/copy"
    RESULTS+=("$name")
}

# The database of 60,000 games: how long purgix-db takes to build it, and how
# long a run that only loads it takes (an empty search path) next to one that
# only reads its header (/?).
bench_database() {
    local dir=$WORK/db60k
    local params="--games 60000 --seed 7 gen=$GEN_HASH"
    if [ ! -f "$dir/params" ] || [ "$(cat "$dir/params")" != "$params" ]; then
        rm -rf "$dir" && mkdir -p "$dir"
        "$GENTREE" --files 0 --games 60000 --planted 0 --seed 7 --manifest "$dir/games.manifest"
        printf '%s\n' "$params" >"$dir/params"
    fi
    rm -rf "$dir/db" "$dir/empty" && mkdir -p "$dir/db" "$dir/empty"
    "$DBTOOL" build "$dir/games.manifest" "$dir/db" >/dev/null
    say "Timing the database of 60,000 games"
    (cd "$RUNDIR" && PURGIX=$dir/db hyperfine -N --style basic --warmup 3 --runs 20 \
        --export-json "$dir/hyperfine-db.json" --export-csv "$RUNDIR/db.csv" \
        -n "purgix-db build" "$DBTOOL build $dir/games.manifest $dir/db" \
        -n "purgix /? (header)" "$PURGIX_BIN /?" \
        -n "purgix /B /L empty (load)" "$PURGIX_BIN /B /L ../db60k/empty") | sed 's/^/  /'
    read_csv "$RUNDIR/db.csv" db60k
    RSS[db60k/purgix /B /L empty (load)]=$(cd "$RUNDIR" &&
        PURGIX=$dir/db peak_rss_kb "$PURGIX_BIN" /B /L ../db60k/empty)
}

# --- The cold round ----------------------------------------------------------
# Each timed command starts with nothing of the tree cached. The tree is
# written once into an ext4 image on a loop device with direct I/O (so the
# image's own pages never sit in the host's cache either); unmounting the
# image drops every page it had cached, and mounting it again (noatime, so
# reading writes nothing) leaves the rest of the machine's caches alone.
# Without a loop image, as root, the whole machine's caches are dropped
# (echo 3 > /proc/sys/vm/drop_caches) before each command instead.
COLD_METHOD=""
COLD_SKIPPED=""
COLD_RESULTS=()
declare -A COLD_RATIO COLD_RATIO1 COLD_WHERE

# cold_setup: decides the method once; sets COLD_METHOD (loop or drop) or
# COLD_SKIPPED (why not).
cold_setup() {
    [ -z "$COLD_METHOD" ] && [ -z "$COLD_SKIPPED" ] || return 0
    if [ "$(id -u)" -ne 0 ]; then
        COLD_SKIPPED="not root (the cold round mounts an image or drops caches)"
        return 0
    fi
    local why=""
    if ! command -v mkfs.ext4 >/dev/null; then
        why="no mkfs.ext4"
    elif ! command -v losetup >/dev/null; then
        why="no losetup"
    elif ! losetup -f >/dev/null 2>&1; then
        why="no free loop device"
    fi
    if [ -z "$why" ]; then
        COLD_METHOD=loop
        return 0
    fi
    if sync && echo 3 2>/dev/null >/proc/sys/vm/drop_caches; then
        COLD_METHOD=drop
        COLD_WHY_DROP=$why
    else
        COLD_SKIPPED="$why, and the caches cannot be dropped"
    fi
}

# cold_image NAME: writes the tree into a fresh loop-mounted image; sets
# COLD_TREE (relative to RUNDIR). Falls back to dropping caches when the
# image cannot be made.
cold_image() {
    local name=$1 tree=$WORK/$1/tree img=$RUNDIR/cold.img
    COLD_MNT=$RUNDIR/cold
    mkdir -p "$COLD_MNT"
    local kb files dirs inodes size
    kb=$(du -sk "$tree" | cut -f1)
    files=$(find "$tree" | wc -l)
    inodes=$((files + files / 5 + 16384))
    # Room for the data twice over, the inode tables and the journal.
    size=$(((kb * 2 + inodes / 4 + 262144) * 1024))
    say "Writing the $name tree into a loop-mounted ext4 image ($((size >> 20)) MB, $inodes inodes)"
    local t0=$SECONDS
    if truncate -s "$size" "$img" &&
        mkfs.ext4 -q -F -N "$inodes" -E lazy_itable_init=0,lazy_journal_init=0 "$img" &&
        COLD_DEV=$(losetup -f --show --direct-io=on "$img") &&
        mount -o noatime "$COLD_DEV" "$COLD_MNT" &&
        cp -a "$tree" "$COLD_MNT/tree" && sync -f "$COLD_MNT"; then
        say "  written in $((SECONDS - t0)) s on $COLD_DEV (direct I/O: $(losetup -n -O DIO "$COLD_DEV" | tr -d ' '))"
        COLD_TREE=cold/tree
        return 0
    fi
    cold_release || return 1
    rm -f "$img"
    COLD_DEV=""
    COLD_MNT=""
    return 1
}

# cold_drop: before a timed command, drops what the tree had cached.
cold_drop() {
    if [ "$COLD_METHOD" = loop ]; then
        umount "$COLD_MNT" && mount -o noatime "$COLD_DEV" "$COLD_MNT"
    else
        sync && echo 3 >/proc/sys/vm/drop_caches
    fi
}

# cold_tree NAME ROUNDS: the cold round of one tree.
cold_tree() {
    local name=$1 rounds=$2 dir=$WORK/$1
    cold_setup
    if [ -n "$COLD_SKIPPED" ]; then
        say "skipped: the cold round of the $name tree: $COLD_SKIPPED"
        return 0
    fi
    COLD_TREE=../$name/tree
    if [ "$COLD_METHOD" = loop ] && ! cold_image "$name"; then
        if sync && echo 3 2>/dev/null >/proc/sys/vm/drop_caches; then
            say "  the image could not be made: dropping the machine's caches instead"
            COLD_METHOD=drop
            COLD_WHY_DROP="the image could not be made"
            COLD_TREE=../$name/tree
        else
            COLD_SKIPPED="the image could not be made, and the caches cannot be dropped"
            say "skipped: the cold round of the $name tree: $COLD_SKIPPED"
            return 0
        fi
    fi
    if [ "$COLD_METHOD" = loop ]; then
        COLD_WHERE[$name]="loop-mounted ext4 image, unmounted and mounted again before each command"
    else
        COLD_WHERE[$name]="echo 3 > /proc/sys/vm/drop_caches before each command ($COLD_WHY_DROP)"
    fi
    export PURGIX=$dir/db
    local cmds=(find "purgix /B /L" "purgix --jobs 1 /B /L")
    command -v fdfind >/dev/null && cmds=(find fdfind "${cmds[@]:1}")
    local n=${#cmds[@]} r i label t0 t1 rc
    say "Timing the $name tree cold ($rounds rounds, ${COLD_WHERE[$name]})"
    rm -f "$RUNDIR/cold-all.csv"
    for ((r = 1; r <= rounds; r++)); do
        # The order turns each round, so no walker always follows another.
        local line="  round $r:"
        for ((i = 0; i < n; i++)); do
            label=${cmds[$(((i + r - 1) % n))]}
            cold_drop || { fail "$name: the cold round could not drop the tree's cache"; cold_release || true; return 0; }
            rc=0
            t0=$EPOCHREALTIME
            case $label in
            find) (cd "$RUNDIR" && find "$COLD_TREE" -type f >/dev/null) || rc=$? ;;
            fdfind) (cd "$RUNDIR" && fdfind -u -t f . "$COLD_TREE" >/dev/null) || rc=$? ;;
            "purgix /B /L")
                (cd "$RUNDIR" && rm -f purgix.log && "$PURGIX_BIN" /B /L "$COLD_TREE" >"$RUNDIR/console.txt") || rc=$? ;;
            "purgix --jobs 1 /B /L")
                (cd "$RUNDIR" && rm -f purgix.log && "$PURGIX_BIN" --jobs 1 /B /L "$COLD_TREE" >"$RUNDIR/console.txt") || rc=$? ;;
            esac
            t1=$EPOCHREALTIME
            [ "$rc" -eq 0 ] || fail "$name, cold: $label exited with $rc"
            # Each purgix run must find exactly the planted games.
            case $label in purgix*) check_log "$name" "$RUNDIR/purgix.log" "$COLD_TREE" "$RUNDIR/console.txt" ;; esac
            t=$(awk -v a="${t0/,/.}" -v b="${t1/,/.}" 'BEGIN { printf "%.6f", b - a }')
            printf '%s,%s,%s,0,%s\n' "$r" "$label" "$t" "$t" >>"$RUNDIR/cold-all.csv"
            line+=" $label $(awk -v s="$t" 'BEGIN { printf "%.0f", s * 1000 }') ms;"
        done
        say "${line%;}"
    done
    cp "$RUNDIR/cold-all.csv" "$dir/cold-rounds.csv"
    COLD_RATIO[$name]=$(round_ratio "$RUNDIR/cold-all.csv" "purgix /B /L" find)
    COLD_RATIO1[$name]=$(round_ratio "$RUNDIR/cold-all.csv" "purgix --jobs 1 /B /L" find)
    # The median and the range of each command over the rounds.
    awk -F, '{ n[$2]++; v[$2, n[$2]] = $3; if (!($2 in seen)) { seen[$2] = 1; order[++k] = $2 } }
        END { for (i = 1; i <= k; i++) { c = order[i]; m = n[c]
                  for (a = 1; a <= m; a++) w[a] = v[c, a]
                  for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++)
                      if (w[b] < w[a]) { t = w[a]; w[a] = w[b]; w[b] = t }
                  mid = m % 2 ? w[(m + 1) / 2] : (w[m / 2] + w[m / 2 + 1]) / 2
                  printf "%s,%.6f,%.6f,%.6f\n", c, mid, w[1], w[m] } }' \
        "$RUNDIR/cold-all.csv" >"$dir/cold.csv"
    if [ "$COLD_METHOD" = loop ]; then
        cold_release || fail "$name: the cold round's image could not be released"
        rm -f "$RUNDIR/cold.img"
        COLD_MNT=""
    fi
    COLD_RESULTS+=("$name")
}

# --- Runs --------------------------------------------------------------------
if [ $QUICK -eq 1 ]; then
    SIZES=(small)
else
    SIZES=(small medium)
    [ $LARGE -eq 1 ] && SIZES+=(large)
    SIZES+=(huge)
fi
for size in "${SIZES[@]}"; do
    case $size in
    small) prepare_tree small 20000 150 ;;
    medium) prepare_tree medium 200000 300 ;;
    large) prepare_tree large 1000000 500 ;;
    # 124 planted in the cycle of kinds are 100 to be found.
    huge) prepare_tree huge 200000 124 --flat ;;
    esac
done
for size in "${SIZES[@]}"; do
    if [ $QUICK -eq 1 ]; then
        bench_tree "$size" "${RUNS:-3}" 1
    elif [ "$size" = large ] || [ "$size" = huge ]; then
        bench_tree "$size" "${RUNS:-6}" 2
    else
        bench_tree "$size" "${RUNS:-12}" 5
    fi
done
if [ "$COLD" -eq 1 ]; then
    if [ $QUICK -eq 1 ]; then
        cold_tree small "${COLD_ROUNDS:-2}"
    else
        for size in "${SIZES[@]}"; do
            case $size in
            medium) cold_tree medium "${COLD_ROUNDS:-5}" ;;
            large) cold_tree large "${COLD_ROUNDS:-3}" ;;
            esac
        done
    fi
else
    COLD_SKIPPED="--no-cold or --quick"
    say "skipped: the cold round ($COLD_SKIPPED)"
fi
[ $QUICK -eq 1 ] || bench_database

if [ $MICRO -eq 1 ]; then
    say "Micro-benchmarks"
    "$BUILD/bench/micro" --benchmark_min_time=0.2 | sed 's/^/  /'
fi

# --- Table -------------------------------------------------------------------
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
mb() { [ -n "$1" ] && awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }' || printf -- '-'; }

say ""
say "Results ($(date +%Y-%m-%d), $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), a limit of $(ulimit -n) open files)"
say ""
# Ratios are of medians, which a busy machine disturbs less than means;
# purgix /B /L's ratio to find is the median of the rounds' ratios.
say "| tree | files | command | mean (ms) | sd (ms) | median (ms) | ratio to find | peak RSS (MB) |"
say "|---|---:|---|---:|---:|---:|---:|---:|"
for name in "${RESULTS[@]}"; do
    files=$(summary_value "$name" files)
    base=${MEDIAN[$name/find]:-0}
    for cmd in find fdfind "purgix /B /L" "purgix --jobs 1 /B /L" "purgix /B /C /Y" \
        "purgix --jobs 1 /B /C /Y"; do
        m=${MEAN[$name/$cmd]:-}
        [ -n "$m" ] || continue
        r=$(ratio "${MEDIAN[$name/$cmd]}" "$base")
        [ "$cmd" = "purgix /B /L" ] && [ -n "${RATIO[$name]:-}" ] && r=${RATIO[$name]}
        [ "$cmd" = "purgix --jobs 1 /B /L" ] && [ -n "${RATIO[$name/1]:-}" ] && r=${RATIO[$name/1]}
        say "| $name | $files | \`$cmd\` | $(ms "$m") | $(ms "${SD[$name/$cmd]}") | $(ms "${MEDIAN[$name/$cmd]}") | $r | $(mb "${RSS[$name/$cmd]:-}") |"
    done
done
# Cleaning with the default jobs, whose unlinks overlap, against one job.
say ""
say "| tree | \`purgix /B /C /Y\` default jobs / \`--jobs 1\` (medians) |"
say "|---|---:|"
for name in "${RESULTS[@]}"; do
    [ -n "${MEDIAN[$name/purgix --jobs 1 /B /C /Y]:-}" ] || continue
    say "| $name | $(ratio "${MEDIAN[$name/purgix /B /C /Y]}" "${MEDIAN[$name/purgix --jobs 1 /B /C /Y]}") |"
done
if [ ${#COLD_RESULTS[@]} -gt 0 ]; then
    say ""
    say "Cold: medians over the rounds; purgix's ratio to find is the median of the rounds' ratios"
    for name in "${COLD_RESULTS[@]}"; do say "  $name: ${COLD_WHERE[$name]}"; done
    say ""
    say "| tree, cold | files | command | median (ms) | fastest (ms) | slowest (ms) | ratio to find |"
    say "|---|---:|---|---:|---:|---:|---:|"
    for name in "${COLD_RESULTS[@]}"; do
        files=$(summary_value "$name" files)
        base=$(sed -n 's/^find,\([^,]*\),.*/\1/p' "$WORK/$name/cold.csv")
        while IFS=, read -r cmd med lo hi; do
            r=$(ratio "$med" "$base")
            [ "$cmd" = "purgix /B /L" ] && [ -n "${COLD_RATIO[$name]:-}" ] && r=${COLD_RATIO[$name]}
            [ "$cmd" = "purgix --jobs 1 /B /L" ] && [ -n "${COLD_RATIO1[$name]:-}" ] && r=${COLD_RATIO1[$name]}
            label=$cmd
            [ "$cmd" = fdfind ] && label="fdfind -u (all threads)"
            say "| $name | $files | \`$label\` | $(ms "$med") | $(ms "$lo") | $(ms "$hi") | $r |"
        done <"$WORK/$name/cold.csv"
    done
fi
if [ -n "${MEAN[db60k/purgix-db build]:-}" ]; then
    say ""
    say "| database of 60,000 games | mean (ms) | sd (ms) | peak RSS (MB) |"
    say "|---|---:|---:|---:|"
    for cmd in "purgix-db build" "purgix /? (header)" "purgix /B /L empty (load)"; do
        say "| \`$cmd\` | $(ms "${MEAN[db60k/$cmd]}") | $(ms "${SD[db60k/$cmd]}") | $(mb "${RSS[db60k/$cmd]:-}") |"
    done
fi

# --- Targets -----------------------------------------------------------------
target() { # DESCRIPTION OK(0/1)
    if [ "$2" -eq 1 ]; then say "  met:    $1"; else say "  MISSED: $1"; MISSED=1; fi
}
say ""
say "Targets"
for name in "${RESULTS[@]}"; do
    if [ "$name" != small ] && [ -n "${MEAN[$name/purgix /B /L]:-}" ]; then
        r=${RATIO[$name]:-$(ratio "${MEDIAN[$name/purgix /B /L]}" "${MEDIAN[$name/find]}")}
        # The threads' target holds on machines of 8 CPUs or more only; the
        # huge directory is one directory, which the threads cannot share out.
        if [ "$name" = huge ]; then
            target "purgix /B /L (default jobs) at most 1.0 x find on the $name tree ($r)" \
                "$(awk -v r="$r" 'BEGIN { print (r <= 1.0) ? 1 : 0 }')"
        elif [ "$(nproc)" -ge 8 ]; then
            target "purgix /B /L (default jobs) at most 0.25 x find on the $name tree ($r)" \
                "$(awk -v r="$r" 'BEGIN { print (r <= 0.25) ? 1 : 0 }')"
        else
            say "  not checked: the 0.25 x find target on the $name tree needs 8 CPUs ($(nproc) here; $r)"
        fi
        r=${RATIO[$name/1]:-}
        # In the huge directory every game's files are looked up among all
        # 200,000 names: the target is that this costs little beside the walk.
        limit=1.1
        [ "$name" = huge ] && limit=1.5
        [ -n "$r" ] && target "purgix --jobs 1 /B /L at most $limit x find on the $name tree ($r)" \
            "$(awk -v r="$r" -v l="$limit" 'BEGIN { print (r <= l) ? 1 : 0 }')"
    fi
    # The huge directory's games need its 200,000 names held at once.
    mem=8
    [ "$name" = huge ] && mem=20
    for cmd in "purgix /B /L" "purgix /B /C /Y"; do
        k=${RSS[$name/$cmd]:-0}
        [ "$k" -gt 0 ] || continue
        target "$cmd peak memory below $mem MB on the $name tree ($(mb "$k") MB)" \
            "$(awk -v k="$k" -v m="$mem" 'BEGIN { print (k > 0 && k < m * 1024) ? 1 : 0 }')"
    done
done
if [ -n "$COLD_SKIPPED" ]; then
    say "  skipped: the cold round ($COLD_SKIPPED)"
fi
for name in "${COLD_RESULTS[@]}"; do
    r=${COLD_RATIO[$name]:-}
    [ -n "$r" ] || continue
    if [ "$name" = small ]; then
        say "  reported: cold, purgix /B /L is $r x find on the small tree (the target is the medium and large trees')"
    elif [ "$(nproc)" -ge 8 ]; then
        target "cold: purgix /B /L (default jobs) at most 0.4 x find on the $name tree ($r)" \
            "$(awk -v r="$r" 'BEGIN { print (r <= 0.4) ? 1 : 0 }')"
    else
        say "  not checked: the cold 0.4 x find target on the $name tree needs 8 CPUs ($(nproc) here; $r)"
    fi
done
if [ -n "${MEAN[db60k/purgix-db build]:-}" ]; then
    m=${MEAN[db60k/purgix /B /L empty (load)]}
    target "a run that loads the 60,000-game database under 30 ms ($(ms "$m") ms)" \
        "$(awk -v m="$m" 'BEGIN { print (m < 0.030) ? 1 : 0 }')"
    m=${MEAN[db60k/purgix-db build]}
    target "purgix-db builds the 60,000-game database under 1 s ($(ms "$m") ms)" \
        "$(awk -v m="$m" 'BEGIN { print (m < 1.0) ? 1 : 0 }')"
fi

if [ $FAILED -ne 0 ]; then
    say ""
    say "Benchmark FAILED: purgix's results were wrong (see above)"
    exit 1
fi
if [ $MISSED -ne 0 ] && [ $STRICT -eq 1 ]; then exit 3; fi
say ""
say "All checks passed"
