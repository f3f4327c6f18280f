#!/usr/bin/env bash
# Batch mode on a real terminal: every byte the terminal can send during a
# walk is a whole key, so none leaves the walk waiting for a second half.
source "$(dirname "$0")/lib.sh"
need_tools python3

"$DBTOOL" plant "$(dirname "$0")/../../samples/sample.manifest" "$WORK/tree" >/dev/null

# Runs a batch log search on a pseudo terminal with KEYS typed before it
# starts; prints the exit code, or "hung" when it had not ended in 10 s.
run_on_terminal() {
    PURGIX="$BUILD" python3 - "$PURGIX_BIN" "$WORK/tree" "$1" <<'PY'
import os, pty, select, sys, time
prog, tree, keys = sys.argv[1], sys.argv[2], sys.argv[3].encode().decode('unicode_escape').encode('latin-1')
pid, fd = pty.fork()
if pid == 0:
    os.chdir(os.path.dirname(tree))
    os.execv(prog, [prog, "/B", "/L", tree])
os.write(fd, keys)
end = time.time() + 10
while time.time() < end:
    r, _, _ = select.select([fd], [], [], 0.1)
    if r:
        try:
            os.read(fd, 65536)
        except OSError:
            pass
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print(os.waitstatus_to_exitcode(status))
        sys.exit(0)
os.kill(pid, 9)
print("hung")
PY
}

# Ctrl-@ (Ctrl-Space) sends a NUL byte; Ctrl-D, Tab and letters are keys of
# their own. None of them is Esc, so the search runs to its end.
for keys in '\x00' '\x00\x00x' '\x04' 'a\tb'; do
    check_eq "keys [$keys] typed during a batch walk" 0 "$(run_on_terminal "$keys")"
done

finish
