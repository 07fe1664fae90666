#!/usr/bin/env bash
# Builds Mendrel and its tests if needed and runs them all, the 300-second
# real-clock run beside the accelerated ones. Extra arguments go to ctest,
# e.g. -LE realtime to leave the real-clock run out.
source "$(dirname "$0")/setup.sh"
need faketime libfaketime
configure_and_build -DBUILD_TESTING=ON
cd "$build"
exec ctest --output-on-failure --parallel 3 "$@"
