#!/usr/bin/env bash
# Builds Mendrel (Qt 6, this machine's architecture) and its tests if needed
# and runs them all, the 300-second real-clock run beside the accelerated
# ones. Extra arguments go to ctest: -LE realtime leaves the slow run out.
source "$(dirname "$0")/setup.sh"
need_test_tools
build_in "$root/build" -DBUILD_TESTING=ON
cd "$root/build"
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
set +e
ctest --output-on-failure --parallel 16 "$@" | tee "$summary"
status=${PIPESTATUS[0]}
set -e
# A timing test on a machine too busy to judge time is skipped and says why
# in its output, which ctest shows only for a failure: shown here, before
# ctest's closing line again.
if grep -ho "the machine was too busy to judge time: .\{0,600\}" Testing/Temporary/LastTest.log 2>/dev/null |
        sed 's/^/skipped: /' | grep .; then
    grep "tests passed, " "$summary" | tail -n 1
fi
exit "$status"
