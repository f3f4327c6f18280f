# Shared helpers of the end-to-end scripts: source it, then call `finish`.
# Each script gets the build directory as $1.
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
PURGIX_BIN=$BUILD/purgix
DBTOOL=$BUILD/purgix-db
WORK=$(mktemp -d "${TMPDIR:-/tmp}/purgix-e2e-XXXXXX")
# Programs a script starts in the background put their pid here, so that
# none outlives the script, however it ends.
BACKGROUND=()
cleanup_work() {
    local pid
    for pid in "${BACKGROUND[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${BACKGROUND[@]}"; do wait "$pid" 2>/dev/null; done
    chmod -R u+rwx "$WORK" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup_work EXIT
passed=0
failed=0

pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAIL: $*" >&2
}

# check_eq NAME EXPECTED ACTUAL
check_eq() {
    if [ "$2" == "$3" ]; then
        pass
    else
        fail "$1"
        diff <(printf '%s' "$2") <(printf '%s' "$3") | head -20 >&2
    fi
}

# check_has NAME NEEDLE HAYSTACK
check_has() {
    case "$3" in
    *"$2"*) pass ;;
    *)
        fail "$1: missing [$2]"
        printf '%s\n' "$3" | head -20 >&2
        ;;
    esac
}

# as_user CMD...: CMD as the unprivileged user nobody when the tests run as
# root (permissions do not bind root), as it is otherwise.
as_user() {
    if [ "$(id -u)" -ne 0 ]; then
        "$@"
    else
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    fi
}

# can_drop_privileges: true when as_user can run the program here.
can_drop_privileges() {
    [ "$(id -u)" -ne 0 ] && return 0
    command -v setpriv >/dev/null && id nobody >/dev/null 2>&1 || return 1
    chmod 755 "$WORK"
    as_user test -x "$PURGIX_BIN"
}

# run OUTVAR CODEVAR CMD...: runs CMD with stdin from $STDIN (default empty),
# capturing stdout and the exit code.
run() {
    local __out=$1 __code=$2
    shift 2
    local __o __c=0
    __o=$(printf '%s' "${STDIN:-}" | "$@" 2>"$WORK/stderr") || __c=$?
    printf -v "$__out" '%s' "$__o"
    printf -v "$__code" '%s' "$__c"
}

# result NAME OUTPUT: the number after "NAME :" in the results.
result() { printf '%s\n' "$2" | sed -n "s/.*$1 *: \([0-9]*\).*/\1/p"; }

# waitfor FILE TEXT [COUNT]: until TEXT stands COUNT times in FILE (some 10 s
# at most); fails if it never does.
waitfor() {
    local want=${3:-1} n
    for _ in $(seq 500); do
        n=$(grep -c "$2" "$1" 2>/dev/null)
        [ "${n:-0}" -ge "$want" ] && return 0
        sleep 0.02
    done
    return 1
}

# build_games: the database $WORK/db from games.manifest in the current
# directory, and the program pointed at it.
build_games() {
    "$DBTOOL" build games.manifest db >/dev/null || fail "database build"
    export PURGIX=$WORK/db
}

# plant_games DIR: the games of games.manifest planted under DIR.
plant_games() { "$DBTOOL" plant games.manifest "$1" >/dev/null || fail "plant"; }

# setup_games DIR: both of the above.
setup_games() {
    build_games
    plant_games "$1"
}

# skip REASON: ends the script as skipped. 77 is the code CTest is told
# means "could not run here", so the run lists the script as skipped, with
# this line as its reason, never as passed.
skip() {
    echo "SKIP: $*"
    exit 77
}

# need_tools TOOL...: skips the script unless every TOOL is on PATH. Each is
# one of the test packages that scripts/install-deps installs.
need_tools() {
    local tool missing=()
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [ ${#missing[@]} -eq 0 ] ||
        skip "needs ${missing[*]}, not installed here (scripts/install-deps test installs it)"
}

# need_strace: ends the script with a skip unless strace is installed and
# may trace here.
need_strace() {
    need_tools strace
    strace -f -qq -o /dev/null -e inject=getpid:retval=1 true 2>/dev/null ||
        skip "strace cannot trace here (ptrace refused)"
}

# need_mount_namespace: ends the script with a skip unless it runs as root
# and may make a private mount namespace (`unshare -m`), where its mounts
# outlive nothing.
need_mount_namespace() {
    if [ "$(id -u)" -ne 0 ]; then
        skip "mounting needs root"
    elif ! unshare -m --propagation private true 2>/dev/null; then
        skip "no mount namespace to mount in (unshare -m failed)"
    fi
}

# in_mount_namespace SCRIPT: SCRIPT (bash) in a mount namespace of its own,
# in $WORK, with $PURGIX_BIN set, so that its mounts end with it.
in_mount_namespace() {
    PURGIX_BIN=$PURGIX_BIN timeout 120 unshare -m --propagation private \
        bash -c "cd '$WORK' && $1" 2>"$WORK/stderr" </dev/null
}

# slate_manifest: the manifest of one game, Slate Harbour.
slate_manifest() {
    cat <<'M'
game: Slate Harbour
exe: SLATE.EXE
length: 2200
main: 51 52 53 54 55 56
verify: 61 62 63 64 65 66
files: slate.dat slate.cfg slate.hi
M
}

# two_builds: old.manifest (Slate Harbour) and new.manifest (Quill Marsh,
# whose list is where Slate's was, and Ember Quest): two databases that
# differ in every file.
two_builds() {
    slate_manifest >old.manifest
    {
        printf '%s\n' "game: Quill Marsh" "exe: QUILL.EXE" "length: 2300" \
            "main: 71 72 73 74 75 76" "verify: 81 82 83 84 85 86" "files: quill.dat quill.hi q.cfg"
        printf '%s\n' "" "game: Ember Quest" "exe: EMBER.EXE" "length: 40000" \
            "main: 11 22 33 44 55 66" "verify: AA BB CC DD EE FF" "files: ember.dat"
    } >new.manifest
}

# setup_slate DIR: one game of three data files (Slate Harbour, SLATE.EXE)
# as games.manifest, built and planted under DIR.
setup_slate() {
    slate_manifest >games.manifest
    setup_games "$1"
}

# setup_slate_quill DIR: the same with a second game of two data files
# (Quill Marsh, QUILL.EXE, 2300 bytes).
setup_slate_quill() {
    {
        slate_manifest
        printf '%s\n' "" "game: Quill Marsh" "exe: QUILL.EXE" "length: 2300" \
            "main: 71 72 73 74 75 76" "verify: 81 82 83 84 85 86" "files: quill.dat quill.hi"
    } >games.manifest
    setup_games "$1"
}

# setup_odd_seed: the games of setup_slate_quill planted under seed, with a
# third game in a directory whose name holds an escape, a newline and a
# byte that is not UTF-8 ($odd), and a data file with content, mode 640 and
# an old time of its own (seed/SLATE/slate.dat).
setup_odd_seed() {
    setup_slate_quill seed
    odd=$'odd\e[2J\nname\xff'
    mkdir -p "seed/$odd" && cp seed/SLATE/* "seed/$odd/"
    printf 'slate data\n' >seed/SLATE/slate.dat
    chmod 640 seed/SLATE/slate.dat
    touch -d '2001-02-03 04:05:06' seed/SLATE/slate.dat
}

# timed CMD...: runs CMD under /usr/bin/time, which reports into
# $WORK/time.txt; where it is missing, CMD runs as it is and the report is
# empty.
timed() {
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -v -o "$WORK/time.txt" "$@"
    else
        : >"$WORK/time.txt"
        "$@"
    fi
}

# Sanitizer builds keep freed memory in quarantine, and a quarantine and
# allocator caches for each helper thread: their bound is wider.
rss_bound() {
    if grep -q '^PURGIX_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
        echo $(($1 * 16))
    else
        echo "$1"
    fi
}

# check_peak NAME KB: the last timed run's peak resident set stayed below KB
# (printed either way; no check without /usr/bin/time).
check_peak() {
    local kb
    kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    if [ -n "$kb" ]; then
        echo "$1: peak resident set $kb kB"
        [ "$kb" -lt "$(rss_bound "$2")" ] && pass || fail "$1: peak resident set $kb kB"
    fi
}

# jobs_settings DEFAULTS...: the --jobs values a script tries ("default":
# none given). E2E_JOBS replaces them, to see the same cases with one job.
jobs_settings() { echo "${E2E_JOBS:-$*}"; }

# jobs_option SETTING: the program's arguments for one of them.
jobs_option() { [ "$1" = default ] || echo "--jobs $1"; }

# masked_log LOG: the log without its time line, which no two runs share.
masked_log() { tr -d '\r' <"$1" | sed 's/Time: [0-9:]*/Time: -/'; }

# masked_report REPORT: the JSON report without what no two runs share:
# its times, the run's id and working directory, and each file's identity.
masked_report() {
    sed 's/"\(start\|end\|run\|cwd\)":"[^"]*"/"\1":"-"/g
         s/"\(dev\|ino\|mtime_sec\|mtime_nsec\)":[0-9]*/"\1":-/g' "$1"
}

# settle_run DIR: a run's results in DIR made comparable with another's:
# log.txt and report.txt (from purgix.log and report.json) without their
# times, and left.txt, every path left of DIR/tree with its type (and a
# file's size).
settle_run() {
    masked_log "$1/purgix.log" >"$1/log.txt"
    [ -f "$1/report.json" ] && masked_report "$1/report.json" >"$1/report.txt"
    (cd "$1" && find tree -type f -printf '%p f %s\n' -o -printf '%p %y\n' | sort >left.txt)
}

# same_runs NAME REF OTHER FILE...: each FILE of run directory OTHER is byte
# for byte that of REF.
same_runs() {
    local name=$1 ref=$2 other=$3 f
    shift 3
    for f in "$@"; do
        if cmp -s "$ref/$f" "$other/$f"; then
            pass
        else
            fail "$name: $f differs from $ref/$f"
            diff "$ref/$f" "$other/$f" | head -10 >&2
        fi
    done
}

# ---- Answering questions while the tree changes -----------------------
# start_asked OUT CMD...: CMD in the background (at most a minute), its
# standard input the FIFO $WORK/keys, held open here on descriptor 7, its
# output in OUT. `answer` writes to it; `end_asked` closes it and waits.
start_asked() {
    local out=$1
    shift
    rm -f "$WORK/keys"
    mkfifo "$WORK/keys"
    timeout 60 "$@" <"$WORK/keys" >"$out" 2>&1 &
    asked_pid=$!
    BACKGROUND+=("$asked_pid")
    exec 7>"$WORK/keys"
}

# answer KEYS: KEYS to the program's input; a program that has ended
# already makes this fail, not the script (SIGPIPE is ignored).
answer() {
    trap '' PIPE
    printf '%s' "$1" >&7 2>/dev/null
}

# end_asked: the input closed, the program waited for; its exit code in
# $asked_code.
end_asked() {
    exec 7>&-
    asked_code=0
    wait "$asked_pid" || asked_code=$?
    rm -f "$WORK/keys"
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
