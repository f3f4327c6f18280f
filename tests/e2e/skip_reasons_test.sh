#!/usr/bin/env bash
# tests/skip-reasons.sh on a JUnit file as ctest writes it: a script's last
# SKIP line and a GoogleTest case's message are the reasons, escapes undone;
# tests that ran are not named.
source "$(dirname "$0")/lib.sh" "$1"
script=$(cd "$(dirname "$0")/.." && pwd)/skip-reasons.sh
cat >"$WORK/results.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="4" failures="0" disabled="0" skipped="3">
	<testcase name="walk_test.as_a_user" classname="walk_test.as_a_user" time="0.02" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] walk_test.as_a_user
/src/tests/walk/walk_test.cpp:300: Skipped
root reads every directory &amp; file
[  SKIPPED ] walk_test.as_a_user (2 ms)
</system-out>
	</testcase>
	<testcase name="e2e_mounts_test" classname="e2e_mounts_test" time="0.02" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>SKIP: an earlier section
SKIP: no mount namespace to mount in (unshare -m &quot;failed&quot;)
</system-out>
	</testcase>
	<testcase name="e2e_log_file_test" classname="e2e_log_file_test" time="0.2" status="run">
		<system-out>SKIP: a section of a test that ran
15 passed, 0 failed
</system-out>
	</testcase>
	<testcase name="e2e_silent_test" classname="e2e_silent_test" time="0.01" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out></system-out>
	</testcase>
</testsuite>
XML
check_eq "skip reasons" "skipped: walk_test.as_a_user: root reads every directory & file
skipped: e2e_mounts_test: no mount namespace to mount in (unshare -m \"failed\")
skipped: e2e_silent_test: (no reason given)" "$(bash "$script" "$WORK/results.xml")"
check_eq "no file, no lines" "" "$(bash "$script" "$WORK/none.xml")"
finish
