# Shared helpers of the end-to-end scripts: source it, then call `finish`.
# Each script gets the build directory as $1.
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
PURGIX_BIN=$BUILD/purgix
DBTOOL=$BUILD/purgix-db
WORK=$(mktemp -d "${TMPDIR:-/tmp}/purgix-e2e-XXXXXX")
trap 'chmod -R u+rwx "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT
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

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
