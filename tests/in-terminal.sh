#!/usr/bin/env bash
# Runs a command with a terminal (a pseudo-terminal from script(1)) as its
# standard output and passes on what it writes there as it comes: every byte
# as written, but for the terminal's line ends (\r\n), which become \n again.
# The command's standard error goes to ours; the exit status is the command's.
set -eu
err=$(mktemp)
trap 'cat "$err" >&2; rm -f "$err"' EXIT
command=$(printf '%q ' "$@")
script --quiet --return --flush /dev/null --command \
    "exec 2>$(printf '%q' "$err"); [ -t 1 ] || echo 'standard output is not a terminal' >&2; exec $command" \
    </dev/null | sed -u 's/\r$//'
exit "${PIPESTATUS[0]}"
