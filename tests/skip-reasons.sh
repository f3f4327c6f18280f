#!/usr/bin/env bash
# After a ctest run: each test that did not run here, with its reason, one
# line each, from the run's JUnit file. A script's reason is its last
# "SKIP: " line; a GoogleTest case's is the message under "Skipped".
junit=${1:?usage: skip-reasons.sh JUNIT-FILE}
[ -f "$junit" ] || exit 0
awk '
function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
    return s
}
/<testcase / {
    skipped = ($0 ~ /status="notrun"/)
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    reason = ""; after_mark = 0
    next
}
{ line = $0; sub(/^[ \t]*<system-out>/, "", line) }
skipped && after_mark { reason = line; after_mark = 0 }
skipped && line ~ /^SKIP: / { reason = substr(line, 7) }
skipped && line ~ /: Skipped$/ { after_mark = 1 }
/<\/testcase>/ {
    if (skipped) printf "skipped: %s: %s\n", unescape(name), unescape(reason == "" ? "(no reason given)" : reason)
    skipped = 0
}' "$junit"
