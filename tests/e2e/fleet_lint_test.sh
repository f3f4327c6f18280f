#!/usr/bin/env bash
# The fleet playbook passes ansible-lint (the production profile), linted as
# a user would lint the copy they take: on its own, with nothing fetched.
source "$(dirname "$0")/lib.sh" "$1"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
need_tools ansible-lint
cp -r "$SRC/fleet" "$WORK/fleet"
cd "$WORK/fleet"
export HOME=$WORK XDG_CACHE_HOME=$WORK/cache ANSIBLE_LOCAL_TEMP=$WORK/ansible-local NO_COLOR=1
code=0
timeout 120 ansible-lint --offline --nocolor --profile production purgix.yml </dev/null >lint.out 2>&1 || code=$?
check_eq "ansible-lint: exit" 0 "$code"
[ "$code" -eq 0 ] || cat lint.out >&2
check_has "ansible-lint: the production profile" "Passed with production profile" "$(cat lint.out)"
finish
