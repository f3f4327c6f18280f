#!/usr/bin/env bash
# The fleet playbook against localhost over the local connection: the
# package unpacked in a temporary root, a log-only search, the report
# fetched and merged into one table, nothing deleted, nothing left behind.
source "$(dirname "$0")/lib.sh" "$1"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
need_tools ansible-playbook jq
cd "$WORK"

if ! (umask 077 && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg") >cpack.out 2>&1; then
    fail "cpack -G DEB"
    cat cpack.out >&2
    finish
    exit
fi
deb=$(ls "$WORK"/pkg/purgix_*.deb)

cat >games.manifest <<'EOF2'
game: Ember Quest
exe: EMBER.EXE
length: 40000
main: 11 22 33 44 55 66
verify: AA BB CC DD EE FF
files: ember.dat
EOF2
setup_games tree
unset PURGIX
cp -r "$SRC/fleet" fleet
printf 'purgix:\n  hosts:\n    fleethost:\n      ansible_connection: local\n' >inventory.yml
export ANSIBLE_LOCAL_TEMP=$WORK/ansible-local ANSIBLE_REMOTE_TEMP=$WORK/ansible-remote
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 TMPDIR=$WORK
code=0
ansible-playbook -i inventory.yml fleet/purgix.yml -e "purgix_deb=$deb" \
    -e "purgix_search_path=$WORK/tree" -e "purgix_database=$WORK/db" >play.out 2>&1 || code=$?
check_eq "playbook: exit" 0 "$code"
[ "$code" -eq 0 ] || tail -30 play.out >&2
check_eq "report: one game and the summary" $'game\nsummary' \
    "$(jq -r .type fleet/reports/fleethost.json 2>/dev/null)"
check_eq "table" $'host\tgame\tpath\tsize\tfiles\tdeleted\nfleethost\tEmber Quest\t'"$WORK/tree/EMBER/EMBER.EXE"$'\t40000\t2\t0' \
    "$(cat fleet/reports/games.tsv 2>/dev/null)"
[ -f tree/EMBER/EMBER.EXE ] && pass || fail "the search deleted a file"
left=$(find "$WORK" -maxdepth 2 -name '*.purgix' 2>/dev/null)
check_eq "temporary root removed" "" "$left"

# Without a search path the playbook refuses before touching any host.
code=0
ansible-playbook -i inventory.yml fleet/purgix.yml -e "purgix_deb=$deb" >refused.out 2>&1 || code=$?
[ "$code" -ne 0 ] && pass || fail "no search path: the playbook ran"
check_has "no search path: said why" "not /" "$(cat refused.out)"

finish
