#!/usr/bin/env bash
# Builds Mendrel (Qt 6, this machine's architecture) and its tests if needed
# and runs them all, the 300-second real-clock run beside the accelerated
# ones. Extra arguments go to ctest: -LE realtime leaves the slow run out.
source "$(dirname "$0")/setup.sh"
need_test_tools
build_in "$root/build" -DBUILD_TESTING=ON
cd "$root/build"
ctest --output-on-failure --parallel 16 "$@" | tee Testing/summary.txt || true
status=${PIPESTATUS[0]}
# A timing test on a machine too busy to judge time is skipped and says why
# in its output, which ctest shows only for a failure: shown here, before
# ctest's closing line again.
if grep -ho "the machine was too busy to judge time: .\{0,600\}" Testing/Temporary/LastTest.log |
        sed 's/^/skipped: /' | grep .; then
    grep "tests passed, " Testing/summary.txt | tail -n 1
fi
exit "$status"
