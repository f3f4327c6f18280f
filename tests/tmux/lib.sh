# Shared helpers of the real-terminal scripts: the built program runs in an
# 80 x 25 tmux pane on a private server, keys are typed with send-keys and the
# screen is read with capture-pane. Source it with the build dir, then call
# `finish`. Waits poll until the screen matches or a timeout passes.
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
PURGIX_BIN=$BUILD/purgix
DBTOOL=$BUILD/purgix-db
# Without tmux the script cannot run here: 77 tells CTest it was skipped.
if ! command -v tmux >/dev/null 2>&1; then
    echo "SKIP: needs tmux, not installed here (scripts/install-deps test installs it)"
    exit 77
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/purgix-tmux-XXXXXX")
SOCKET="purgix-test-$$"
TMUX_CMD=(tmux -u -L "$SOCKET" -f /dev/null)
SESSION=purgix0
starts=0
WAIT_SECONDS=${WAIT_SECONDS:-15}
# Under the sanitizers a fault ends with their report and exit code 1.
SANITIZED=0
grep -q '^PURGIX_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null && SANITIZED=1
passed=0
failed=0
unset TMUX
# Columns are counted in characters, and the screen holds block characters.
export LC_ALL=C.UTF-8

cleanup() {
    "${TMUX_CMD[@]}" kill-server >/dev/null 2>&1
    chmod -R u+rwx "$WORK" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAIL: $*" >&2
}

check_eq() {
    if [ "$2" == "$3" ]; then
        pass
    else
        fail "$1: expected [$2], got [$3]"
    fi
}

# make_tree FILES...: the one game these scripts search for, listing FILES
# beside its executable, written to $WORK/games.manifest, made into the
# database $WORK/db and planted in $WORK/tree (by the database tool).
make_tree() {
    cat >"$WORK/games.manifest" <<M
game: Quillfrost Keep
exe: QUILL.EXE
length: 48213
main: 3C 91 0E 7A 22 B4
verify: 5D 17 C0 88 41 E9
files: $*
M
    mkdir -p "$WORK/db"
    "$DBTOOL" build "$WORK/games.manifest" "$WORK/db" >/dev/null || { echo "FAIL: database" >&2; exit 1; }
    "$DBTOOL" plant "$WORK/games.manifest" "$WORK/tree" >/dev/null || { echo "FAIL: plant" >&2; exit 1; }
}

# start_purgix [COLUMNS ROWS] -- ARGS...: runs the program in a fresh pane from
# $WORK. When it ends, its exit code lands in $WORK/exit.code, the terminal's
# settings in $WORK/stty.after, and the pane shows "SHELL-BACK".
# With HOLD=1 the program starts only after `go`, so keys typed before it are
# typed ahead for certain; with OUT=FILE its standard output goes to FILE,
# with ERR=FILE its standard error (default stderr.txt; /dev/tty keeps it on
# the pane).
# With JOBS=1 the pane's shell runs it as a job, as an interactive shell
# does: Ctrl-Z stops it and gives the terminal to the shell, and `fg_purgix`
# brings it back with fg.
start_purgix() {
    local cols=80 rows=25
    if [ "${1:-}" != "--" ]; then
        cols=$1 rows=$2
        shift 2
    fi
    shift
    rm -f "$WORK/exit.code" "$WORK/stty.after" "$WORK/go" "$WORK/cont"
    {
        echo '#!/usr/bin/env bash'
        echo "cd '$WORK'"
        echo "stty -g > stty.before"
        echo "ulimit -c 0"
        [ "${JOBS:-0}" = 1 ] && echo "set -m"
        [ "${HOLD:-0}" = 1 ] && echo 'while [ ! -e go ]; do sleep 0.02; done; rm -f go'
        printf 'PURGIX=%q ' "${DB:-$WORK/db}"
        printf '%q ' "$PURGIX_BIN" "$@"
        [ -n "${OUT:-}" ] && printf '>%q ' "$OUT"
        printf '2>%q\n' "${ERR:-stderr.txt}"
        echo 'code=$?'
        # 148: stopped (128 + SIGTSTP); fg once told to.
        [ "${JOBS:-0}" = 1 ] &&
            echo 'while [ $code = 148 ]; do while [ ! -e cont ]; do sleep 0.02; done; rm -f cont; fg >/dev/null; code=$?; done'
        echo 'echo $code > exit.code.tmp; mv exit.code.tmp exit.code'
        echo 'stty -g > stty.after'
        echo 'echo SHELL-BACK'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    chmod +x "$WORK/run.sh"
    # The next pane is made before the last one goes, so the server never
    # empties (and exits) between two runs.
    local previous=$SESSION
    starts=$((starts + 1))
    SESSION=purgix$starts
    "${TMUX_CMD[@]}" new-session -d -s "$SESSION" -x "$cols" -y "$rows" \
        "env LC_ALL=C.UTF-8 TERM=screen $WORK/run.sh"
    [ "$starts" -gt 1 ] && "${TMUX_CMD[@]}" kill-session -t "$previous" >/dev/null 2>&1
    return 0
}

# go: lets a program started with HOLD=1 begin.
go() { touch "$WORK/go"; }
# fg_purgix: the shell of a JOBS=1 start brings the stopped program back.
fg_purgix() { touch "$WORK/cont"; }

# The program's process (the only child of the pane's shell), and the pane's
# terminal and state.
purgix_pid() {
    local shell
    shell=$("${TMUX_CMD[@]}" display-message -p -t "$SESSION" '#{pane_pid}')
    pgrep -P "$shell" -x purgix | head -1
}
pane_tty() { "${TMUX_CMD[@]}" display-message -p -t "$SESSION" '#{pane_tty}'; }
alternate_on() { "${TMUX_CMD[@]}" display-message -p -t "$SESSION" '#{alternate_on}'; }
# pane_stty [-g | -a]: the pane terminal's settings now, seen from outside.
pane_stty() { stty "${1:--g}" <"$(pane_tty)"; }

# wait_state NAME PID STATE: until the process's state letter is STATE (T stopped).
wait_state() {
    local deadline=$((SECONDS + WAIT_SECONDS))
    while [ $SECONDS -lt $deadline ]; do
        case "$(ps -o stat= -p "$2" 2>/dev/null)" in "$3"*) pass; return 0 ;; esac
        sleep 0.05
    done
    fail "$1: process $2 never reached state $3"
    return 1
}

screen_text() { "${TMUX_CMD[@]}" capture-pane -p -t "$SESSION" 2>/dev/null; }
screen_colours() { "${TMUX_CMD[@]}" capture-pane -p -e -t "$SESSION" 2>/dev/null; }
row() { screen_text | sed -n "${1}p"; }
# cols ROW FROM TO: the characters of screen columns FROM to TO (1-based).
cols() {
    local line
    line=$(row "$1")
    line="$line$(printf '%*s' 80 '')"
    printf '%s' "${line:$(($2 - 1)):$(($3 - $2 + 1))}"
}
keys() { "${TMUX_CMD[@]}" send-keys -t "$SESSION" "$@"; }

# wait_for NAME TEXT: until TEXT is on the screen.
wait_for() {
    local deadline=$((SECONDS + WAIT_SECONDS))
    while [ $SECONDS -lt $deadline ]; do
        case "$(screen_text)" in *"$2"*) pass; return 0 ;; esac
        sleep 0.05
    done
    fail "$1: [$2] never appeared"
    screen_text | sed 's/^/    | /' >&2
    return 1
}

# wait_row NAME ROW TEXT: until screen row ROW (1-based) contains TEXT.
wait_row() {
    local deadline=$((SECONDS + WAIT_SECONDS))
    while [ $SECONDS -lt $deadline ]; do
        case "$(row "$2")" in *"$3"*) pass; return 0 ;; esac
        sleep 0.05
    done
    fail "$1: row $2 never showed [$3]"
    screen_text | sed 's/^/    | /' >&2
    return 1
}

# wait_gone NAME TEXT: until TEXT has left the screen.
wait_gone() {
    local deadline=$((SECONDS + WAIT_SECONDS))
    while [ $SECONDS -lt $deadline ]; do
        case "$(screen_text)" in *"$2"*) ;; *) pass; return 0 ;; esac
        sleep 0.05
    done
    fail "$1: [$2] stayed on the screen"
    return 1
}

# refused_as_log NAME...: at the menu, Set Log File refuses each NAME with
# "Can't open log file", and the menu comes back.
refused_as_log() {
    local name
    for name in "$@"; do
        keys f
        wait_row "$name: log label" 20 "Enter file name:"
        keys -l "$name"
        keys Enter
        wait_row "$name: refused" 10 "Can't open log file"
        keys Space
        wait_gone "$name: message closed" "Can't open log file"
        keys Escape
        wait_gone "$name: editor left" "Enter file name:"
    done
}

# wait_exit NAME CODE: until the program has ended, then checks its exit code
# and that the terminal was given back as it was found.
wait_exit() {
    local deadline=$((SECONDS + WAIT_SECONDS))
    while [ $SECONDS -lt $deadline ] && [ ! -e "$WORK/exit.code" ]; do sleep 0.05; done
    if [ ! -e "$WORK/exit.code" ]; then
        fail "$1: the program did not end"
        screen_text | sed 's/^/    | /' >&2
        return 1
    fi
    check_eq "$1: exit code" "$2" "$(cat "$WORK/exit.code")"
    wait_for "$1: shell back" "SHELL-BACK"
    check_eq "$1: terminal settings restored" "$(cat "$WORK/stty.before")" "$(cat "$WORK/stty.after" 2>/dev/null)"
    check_eq "$1: alternate screen left" 0 "$(alternate_on)"
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
