#!/usr/bin/env bash
# list-skipped.sh BUILD_FOLDER: prints each test that the last ctest run in that build folder
# skipped, with the reason it gave, one line each; ctest's own summary names no reason.
# A self-test gives its reason between "FILE:LINE: Skipped" and "[  SKIPPED ] NAME"; any
# other test on a line of its own that starts with "skipped: ".
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "no test log in $1" >&2; exit 1; }
tr -d '\r' <"$log" | awk '
    function show(name, why) {
        if (why == "") why = "no reason given"
        print "  " name ": " why
        shown = 1
    }
    /^[0-9]+\/[0-9]+ Test: / { test = $3; shown = 0; collecting = 0; next }
    /: Skipped$/ { collecting = 1; traced = 0; reason = ""; next }
    collecting && /^\[  SKIPPED \] / {
        name = $4
        # One ctest test per self-test names it already; a shard of many does not.
        show(test == "selftest." name ? test : test " " name, reason)
        collecting = 0
        next
    }
    # The scopes a test traced follow its reason.
    collecting && /^Google Test trace:/ { traced = 1; next }
    collecting && NF > 0 && !traced { reason = reason (reason == "" ? "" : " ") $0; next }
    /^skipped: / { show(test, substr($0, 10)); next }
    /^Skip regular expression found in output/ && !shown { show(test, "") }
' | sort
