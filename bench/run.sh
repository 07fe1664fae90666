#!/usr/bin/env bash
# Builds Mendrel and the benchmark's yardsticks (Release), then measures them,
# the web page of the saved runs in Chromium, and the classroom's server with
# 60 readers. About ten minutes; prints four tables and exits 1 when a
# target of the lock's is missed.
source "$(dirname "$0")/../scripts/setup.sh"
need python3 linux-perf time faketime libfaketime stress-ng
need_test_tools
build_in "$root/build-bench" -DBUILD_TESTING=OFF -DMENDREL_BENCH=ON -DCMAKE_BUILD_TYPE=Release
status=0
/usr/bin/python3 "$root/bench/bench.py" "$root/build-bench" || status=$?
/usr/bin/python3 "$root/bench/page.py"
/usr/bin/python3 "$root/bench/classroom.py" "$root/build-bench"
exit "$status"
