#!/usr/bin/env bash
# Builds Mendrel (Qt 6, this machine's architecture) and its tests if needed
# and runs them all, the 300-second real-clock run beside the accelerated
# ones. Extra arguments go to ctest: -LE realtime leaves the slow run out.
source "$(dirname "$0")/setup.sh"
need_test_tools
build_in "$root/build" -DBUILD_TESTING=ON
run_tests "$root/build" "$@"
