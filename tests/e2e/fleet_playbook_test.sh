#!/usr/bin/env bash
# The fleet playbook against localhost under several inventory names (local
# connection, each with its own tree): the package unpacked in a temporary
# root, the reports of each run fetched into a folder of its own and merged.
# Runs: a search with failing hosts, one whose tree holds a name with a line
# end, and the root's other spellings; check mode; a run in which every host
# fails; an apply, refused by a program without --apply and carried out by
# the program itself and by stand-ins; a host that cannot be reached. Each
# checks the files left on the trees, the summary's rows and `changed`, and
# that no temporary root is left.
source "$(dirname "$0")/lib.sh" "$1"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
need_tools ansible-playbook jq dpkg-deb
cd "$WORK"
export LC_ALL=C.UTF-8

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
length: 4000
main: 11 22 33 44 55 66
verify: AA BB CC DD EE FF
files: ember.dat

game: Cinder Row
exe: CINDER.EXE
length: 4100
main: 21 22 23 24 25 26
verify: 31 32 33 34 35 36
files: cinder.dat cinder.cfg
EOF2
build_games
unset PURGIX
mkdir empty-db quarantine trees
for t in a b become fail sa sq snoq snone; do plant_games "trees/$t"; done
# A directory name that would be a row of another host in a table that
# does not escape it.
odd=$'odd\nfleet-a\tForged Game\tFORGED.EXE\t1\t1\t0'
mv trees/b/EMBER "trees/b/$odd"
ln -s / to-root

# stub_deb NAME FEATURES: a package of a stand-in purgix that has --apply
# and --quarantine when FEATURES names them: it removes, or moves into the
# quarantine, every file of each game the reviewed report lists, and writes
# a report whose first line holds the arguments it was given.
stub_deb() {
    mkdir -p "stub-$1/DEBIAN" "stub-$1/usr/lib/purgix"
    printf '%s\n' "Package: purgix" "Version: 0.0" "Architecture: all" \
        "Maintainer: Test <test@example.org>" "Description: stand-in" >"stub-$1/DEBIAN/control"
    sed "s/@FEATURES@/$2/" >"stub-$1/usr/lib/purgix/purgix" <<'PY'
#!/usr/bin/python3
import json, os, shutil, sys
args = sys.argv[1:]
if args == ["--help"]:
    if "apply" in "@FEATURES@":
        print("--apply REPORT   clean the games a report lists")
    if "quarantine" in "@FEATURES@":
        print("--quarantine DIR move the files into DIR")
    sys.exit(0)
def value(option):
    return args[args.index(option) + 1] if option in args else None
plan, quarantine = value("--apply"), value("--quarantine")
with open(value("--json"), "w") as out:
    out.write(json.dumps({"type": "stub_args", "argv": args}) + "\n")
    removed = 0
    for line in open(plan):
        game = json.loads(line)
        for f in game.get("files", []) if game["type"] == "game" else []:
            path = game["directory"] + f["name"]
            if quarantine:
                shutil.move(path, os.path.join(quarantine, f["name"]))
            else:
                os.unlink(path)
            removed += 1
    moved = removed if quarantine else 0
    out.write(json.dumps({"type": "summary", "exit_status": 0, "files_deleted": removed - moved,
                          "files_quarantined": moved}) + "\n")
PY
    chmod 755 "stub-$1/usr/lib/purgix/purgix"
    dpkg-deb --root-owner-group -Zgzip -b "stub-$1" "stub-$1.deb" >/dev/null || fail "stub package $1"
}
stub_deb apply apply
stub_deb full "apply quarantine"
stub_deb old ""

# inventory FILE HOST=VARS...: the group purgix, each host on the local
# connection with the given variables (YAML flow mappings' members).
inventory() {
    local file=$1 host
    shift
    {
        printf 'purgix:\n  vars:\n    ansible_connection: local\n'
        printf '    purgix_deb: %s\n    purgix_database: %s\n  hosts:\n' "$deb" "$WORK/db"
        for host in "$@"; do printf '    %s: {%s}\n' "${host%%=*}" "${host#*=}"; done
    } >"$file"
}
t=$WORK/trees
# fleet-become: every step on the host through become, where that needs no
# password (su, run as root); otherwise a host like fleet-a.
become=
[ "$(id -u)" -ne 0 ] || become=", purgix_become: true, ansible_become_method: su"
inventory search.yml "fleet-a=purgix_search_path: $t/a" "fleet-b=purgix_search_path: $t/b" \
    "fleet-become=purgix_search_path: $t/become$become" \
    "fleet-fail=purgix_search_path: $t/fail, purgix_database: $WORK/empty-db" \
    "stub-a=purgix_search_path: $t/sa" "stub-q=purgix_search_path: $t/sq" \
    "stub-noq=purgix_search_path: $t/snoq" "stub-none=purgix_search_path: $t/snone" \
    "guard-slashes=purgix_search_path: //" "guard-dot=purgix_search_path: /." \
    "guard-up=purgix_search_path: /tmp/.." "guard-link=purgix_search_path: $WORK/to-root" \
    "no-path="
inventory apply.yml "fleet-a=" "fleet-b=" "stub-a=purgix_deb: $WORK/stub-apply.deb" \
    "stub-q=purgix_deb: $WORK/stub-full.deb, purgix_quarantine: $WORK/quarantine" \
    "stub-noq=purgix_deb: $WORK/stub-apply.deb, purgix_quarantine: $WORK/quarantine" \
    "stub-none=purgix_deb: $WORK/stub-apply.deb" "stub-old=purgix_deb: $WORK/stub-old.deb"

# A host that cannot be reached, where an ssh client is there to fail.
lost=()
command -v ssh >/dev/null &&
    lost=("lost=ansible_connection: ssh, ansible_host: 127.0.0.1, ansible_port: 1, purgix_search_path: $t/a")
inventory allfail.yml "fleet-fail=purgix_search_path: $t/fail, purgix_database: $WORK/empty-db" \
    "guard-up=purgix_search_path: /tmp/.." "${lost[@]}"

cp -r "$SRC/fleet" fleet
export ANSIBLE_LOCAL_TEMP=$WORK/ansible-local ANSIBLE_REMOTE_TEMP=$WORK/ansible-remote
export ANSIBLE_HOME=$WORK/ansible-home ANSIBLE_SSH_CONTROL_PATH_DIR=$WORK/ansible-cp
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_FORKS=12 TMPDIR=$WORK
export ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0 ANSIBLE_HOST_KEY_CHECKING=0
export ANSIBLE_SSH_ARGS="-o BatchMode=yes -o ConnectTimeout=5" ANSIBLE_SSH_RETRIES=0

# play NAME ARGS...: the playbook, its output in NAME.out (and on standard
# error when FLEET_DEBUG is set), its exit code in $code and its run's
# folder in $run.
play() {
    local name=$1
    shift
    code=0
    timeout 120 ansible-playbook fleet/purgix.yml "$@" </dev/null >"$name.out" 2>&1 || code=$?
    run=$(readlink -f "${reports:-fleet/reports}/latest")
    [ -z "${FLEET_DEBUG:-}" ] || cat "$name.out" >&2
}

# trees: every file left on every tree, and in the quarantine.
trees() { find trees quarantine -type f | sort; }

# recap NAME HOST: HOST's changed and failed counts in the play's recap.
recap() { sed -n "s/^$2 *: .*\(changed=[0-9]*\).*\(failed=[0-9]*\).*/\1 \2/p" "$1.out"; }

# rows FILE COLUMNS: the rows of a merged table, only those columns.
rows() { tail -n +2 "$1" | cut -f "$2"; }

# printed NAME WHAT REGEX: a line of NAME's output matches REGEX.
printed() { grep -qE -- "$3" "$1.out" && pass || fail "$1: $2 not printed [$3]"; }

# no_temporary_root NAME: nothing of the run left in the temporary folders.
no_temporary_root() {
    check_eq "$1: temporary roots removed" "" "$(find "$WORK" -maxdepth 1 -name '*.purgix')"
    check_eq "$1: nothing left in Ansible's temporary folder" "" \
        "$(find "$WORK/ansible-remote" -mindepth 1 2>/dev/null)"
}

before=$(trees)

# ---- The search, with failing hosts -----------------------------------
play search -i search.yml
run1=$run
check_eq "search: the reports' folder, made private" 700 "$(stat -c %a fleet/reports)"
check_eq "search: the run's folder, private" 700 "$(stat -c %a "$run1")"
check_eq "search: the play fails" 2 "$code"
check_eq "search: nothing deleted" "$before" "$(trees)"
no_temporary_root search
check_eq "search: summary rows (host, action, result, exit status, changed)" \
    "$(printf '%s\tsearch\t%s\n' fleet-a 'ok	0	no' fleet-b 'ok	0	no' fleet-become 'ok	0	no' fleet-fail 'failed	1	no' \
        guard-dot 'failed	-	no' guard-link 'failed	-	no' guard-slashes 'failed	-	no' \
        guard-up 'failed	-	no' no-path 'failed	-	no' stub-a 'ok	0	no' stub-none 'ok	0	no' \
        stub-noq 'ok	0	no' stub-q 'ok	0	no')" "$(rows "$run1/summary.tsv" 1-5)"
for host in fleet-a fleet-fail guard-dot; do
    case $host in fleet-a) want="changed=0 failed=0" ;; *) want="changed=0 failed=1" ;; esac
    check_eq "search: $host in the recap" "$want" "$(recap search "$host")"
done
# Each of the root's spellings is refused after the host resolved it.
for host in guard-dot guard-link guard-slashes guard-up; do
    check_has "search: $host refused" 'resolves on this host to "/"; the root is never searched' \
        "$(grep "^$host" "$run1/summary.tsv")"
    [ ! -e "$run1/$host.json" ] && pass || fail "search: $host ran the program"
done
check_has "search: no path, said why" "an absolute path, not /" "$(grep '^no-path' "$run1/summary.tsv")"
# The failed host's report is fetched, and the summary gives its error.
check_eq "search: the failed host's report" 1 "$(jq -r 'select(.type == "summary") | .exit_status' \
    "$run1/fleet-fail.json" 2>/dev/null)"
check_has "search: the failed host's error" "exit status 1: \\x07Fatal error: can't open config file" \
    "$(grep '^fleet-fail' "$run1/summary.tsv")"
# One row a game, and a name's line end and tabs escaped, never a row.
esc_odd='odd\nfleet-a\tForged Game\tFORGED.EXE\t1\t1\t0'
check_eq "search: games (host, game, path)" \
    "$(printf '%s\n' "fleet-a	Cinder Row	$t/a/CINDER/CINDER.EXE" "fleet-a	Ember Quest	$t/a/EMBER/EMBER.EXE" \
        "fleet-b	Cinder Row	$t/b/CINDER/CINDER.EXE" "fleet-b	Ember Quest	$t/b/$esc_odd/EMBER.EXE" \
        "fleet-become	Cinder Row	$t/become/CINDER/CINDER.EXE" "fleet-become	Ember Quest	$t/become/EMBER/EMBER.EXE" \
        "stub-a	Cinder Row	$t/sa/CINDER/CINDER.EXE" "stub-a	Ember Quest	$t/sa/EMBER/EMBER.EXE" \
        "stub-none	Cinder Row	$t/snone/CINDER/CINDER.EXE" "stub-none	Ember Quest	$t/snone/EMBER/EMBER.EXE" \
        "stub-noq	Cinder Row	$t/snoq/CINDER/CINDER.EXE" "stub-noq	Ember Quest	$t/snoq/EMBER/EMBER.EXE" \
        "stub-q	Cinder Row	$t/sq/CINDER/CINDER.EXE" "stub-q	Ember Quest	$t/sq/EMBER/EMBER.EXE")" \
    "$(rows "$run1/games.tsv" 1-3 | sort)"
# The tables are printed at the end without -v (in the JSON of the
# output, where a backslash is doubled).
printed search "summary" '"fleet-fail +search +failed +1 +0 +0 +no +purgix ended with exit status 1'
printed search "games" "\"fleet-b +Ember Quest +${t//./\\.}/b/odd(\\\\\\\\[nt][^\\]*){6}/EMBER.EXE +4000 +2 +0\""

# ---- Check mode: an apply asked for, only a search run ----------------
mkdir plan
for host in fleet-a stub-a stub-q stub-noq; do
    jq -c 'select(.type != "game" or .description != "Cinder Row")' "$run1/$host.json" >"plan/$host.json"
done
jq -c 'select(.type != "game")' "$run1/stub-none.json" >plan/stub-none.json
cp plan/stub-a.json plan/stub-old.json
# Its reports go to a folder that others share, whose mode stays as it is.
mkdir -m 1777 shared
# Paths on the controller may be relative.
reports=$WORK/shared play check -i search.yml --check --limit fleet-a,fleet-b -e purgix_action=apply \
    -e purgix_plan=plan -e purgix_reports=shared
check_eq "check: a shared reports' folder keeps its mode" 1777 "$(stat -c %a shared)"
check_eq "check: exit" 0 "$code"
[ "$code" -eq 0 ] || tail -30 check.out >&2
[ "$run" != "$run1" ] && pass || fail "check: no folder of its own"
check_eq "check: nothing deleted" "$before" "$(trees)"
no_temporary_root check
check_eq "check: summary rows, of this run alone" $'fleet-a\tsearch\tok\t0\tno\nfleet-b\tsearch\tok\t0\tno' \
    "$(rows "$run/summary.tsv" 1-5)"
check_eq "check: games of this run alone" $'fleet-a\nfleet-a\nfleet-b\nfleet-b' "$(rows "$run/games.tsv" 1)"
check_eq "check: fleet-a in the recap" "changed=0 failed=0" "$(recap check fleet-a)"

# ---- Every host fails: the merge still runs ----------------------------
play allfail -i allfail.yml
check_eq "every host fails: exit" 2 "$code"
check_eq "every host fails: summary" "$(printf '%s\tfailed\t%s\n' fleet-fail 1 guard-up - \
    ${lost:+lost -})" "$(rows "$run/summary.tsv" 1,3,4)"
[ ${#lost[@]} -eq 0 ] || check_has "every host fails: the lost host" "cannot be reached" \
    "$(grep '^lost' "$run/summary.tsv")"
printed allfail "summary" '"guard-up +search +failed +- +- +- +no +Refused'
check_has "every host fails: games printed" "0 games on $((2 + ${#lost[@]})) hosts" "$(cat allfail.out)"
no_temporary_root "every host fails"

# ---- Apply --------------------------------------------------------------
play apply -i apply.yml -e purgix_action=apply -e purgix_plan=plan
check_eq "apply: the play fails" 2 "$code"
no_temporary_root apply
check_eq "apply: summary rows (host, action, result, exit status, changed)" \
    "$(printf '%s\tapply\t%s\n' fleet-a 'ok	0	yes' fleet-b 'failed	-	no' stub-a 'ok	0	yes' \
        stub-none 'ok	0	no' stub-noq 'failed	-	no' stub-old 'failed	-	no' stub-q 'ok	0	yes')" \
    "$(rows "$run/summary.tsv" 1-5)"
for c in "fleet-a|changed=1 failed=0" "stub-a|changed=1 failed=0" "stub-q|changed=1 failed=0" \
    "stub-none|changed=0 failed=0" "stub-noq|changed=0 failed=1" "stub-old|changed=0 failed=1"; do
    check_eq "apply: ${c%%|*} in the recap" "${c#*|}" "$(recap apply "${c%%|*}")"
done
check_has "apply: a program without --apply, said so" \
    "This purgix has no --apply option, so it cannot apply a reviewed report" "$(grep '^stub-old' "$run/summary.tsv")"
check_has "apply: a program without --quarantine, said so" "This purgix has no --quarantine option" \
    "$(grep '^stub-noq' "$run/summary.tsv")"
check_has "apply: a host without a reviewed report" "No reviewed report for this host" \
    "$(grep '^fleet-b' "$run/summary.tsv")"
# What the program was given: the host's reviewed report, the quarantine
# only when one is set, and /Y.
for c in "stub-a|/B --apply plan.json /Y" "stub-q|/B --apply plan.json --quarantine $WORK/quarantine /Y"; do
    check_eq "apply: ${c%%|*}: arguments" "${c#*|}" \
        "$(jq -r 'select(.type == "stub_args") | .argv[:6] | map(sub(".*/plan.json$"; "plan.json")) | join(" ")' \
            "$run/${c%%|*}.json" | sed 's| --quiet.*||')"
done
# Ember Quest was reviewed for removal everywhere: gone from fleet-a (the
# program itself) and stub-a, moved from stub-q; the rest stays.
check_eq "apply: files left" \
    "$({ grep -Ev '^trees/(a|s[aq])/EMBER/' <<<"$before"; printf '%s\n' quarantine/EMBER.EXE quarantine/ember.dat; } | sort)" \
    "$(trees | sort)"

finish
