#!/usr/bin/env bash
# Builds Mendrel if needed and runs it: 300 seconds of reports.
source "$(dirname "$0")/setup.sh"
need_build_tools
build_in "$root/build" -DBUILD_TESTING=OFF
exec "$root/build/Mendrel" "$@"
