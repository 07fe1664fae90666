#!/usr/bin/env bash
# Builds Mendrel and the benchmark's yardsticks (Release), then measures them.
# About eight minutes; prints a table and exits 1 when a target is missed.
source "$(dirname "$0")/../scripts/setup.sh"
need python3 linux-perf time faketime libfaketime stress-ng
build_in "$root/build-bench" -DBUILD_TESTING=OFF -DMENDREL_BENCH=ON -DCMAKE_BUILD_TYPE=Release
exec /usr/bin/python3 "$root/bench/bench.py" "$root/build-bench"
