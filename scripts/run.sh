#!/usr/bin/env bash
# Builds Mendrel if needed and runs it: 300 seconds of reports.
source "$(dirname "$0")/setup.sh"
configure_and_build -DBUILD_TESTING=OFF
exec "$build/Mendrel" "$@"
