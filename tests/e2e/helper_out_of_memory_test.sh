#!/usr/bin/env bash
# Memory that runs out on a helper thread (one reading a directory ahead of
# the walk) ends a clean as it does on the walk's own thread: "Out of
# memory", exit code 1, and a JSON report closed by its summary, which
# counts every file that went. A helper may not end the program itself: the
# walk's thread is asked to, at its next look.
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C
cd "$WORK"
need_tools cc python3
# The sanitizers' own heap takes no allocator preloaded in front of it.
grep -q '^PURGIX_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null &&
    skip "a sanitized build keeps its own heap"

# An allocator that refuses every block of FAIL_SIZE bytes or more asked
# for on a thread other than the first: a listing of many long names. The
# first thread, asking for such a block, waits a little: on a loaded machine
# it would otherwise read every directory itself before a helper ran.
cat >shim.c <<'C'
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
extern void *__libc_malloc(size_t);
static long least = -2;
void *malloc(size_t n) {
    if (least == -2) {
        const char *v = getenv("FAIL_SIZE");
        least = v ? atol(v) : -1;
    }
    if (least >= 0 && n >= (size_t)least) {
        if (syscall(SYS_gettid) != getpid()) {
            errno = ENOMEM;
            return NULL;
        }
        usleep(20000);
    }
    return __libc_malloc(n);
}
C
cc -shared -fPIC -o shim.so shim.c || skip "cannot build a preloaded allocator here"
LD_PRELOAD=$WORK/shim.so "$PURGIX_BIN" --version >/dev/null 2>&1 ||
    skip "this build does not start with an allocator preloaded"

# The sample games, and six directories of 1,000 subdirectories of 200-byte
# names: while the walk reads one, a helper reads the next.
"$DBTOOL" plant "$BUILD" seed >/dev/null || fail "plant"
python3 -c '
import os
for d in range(6):
    for i in range(1000):
        os.makedirs("seed/wide/%d/%04d%s" % (d, i, "w" * 200))'
total=$(find seed -type f | wc -l)
for jobs in 2 4 8; do
    rm -rf tree && cp -a seed tree
    run out code env LD_PRELOAD="$WORK/shim.so" FAIL_SIZE=100000 \
        "$PURGIX_BIN" /B /C /Y /F/dev/null --json run.json --jobs $jobs tree
    gone=$((total - $(find tree -type f | wc -l)))
    check_eq "--jobs $jobs: exit" 1 "$code"
    check_has "--jobs $jobs: says why" "Out of memory" "$out$(cat "$WORK/stderr")"
    summary=$(tail -n 1 run.json)
    check_has "--jobs $jobs: the report closed by its summary" '"type":"summary"' "$summary"
    check_has "--jobs $jobs: the summary counts each file that went" "\"files_deleted\":$gone," "$summary"
done
finish
