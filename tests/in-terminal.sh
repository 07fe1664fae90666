#!/usr/bin/env bash
# Runs a command with a terminal (a tmux pane) as its standard output, then
# prints what the terminal shows, from the top of its history, and exits with
# the command's status. The command's standard error goes to ours.
set -eu
work=$(mktemp -d)
socket=mendrel-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

command=$(printf '%q ' "$@")
pane="[ -t 1 ] || echo 'standard output is not a terminal' >&2
$command 2>$work/err
echo \$? >$work/status
tmux -L $socket wait-for -S done
tmux -L $socket wait-for release"

tmux -L "$socket" -f /dev/null start-server \; set-option -g history-limit 100000 \; \
    new-session -d -x 120 -y 30 "$pane"
tmux -L "$socket" wait-for done
# -N keeps the blanks that end a line; the pane's unused rows are dropped.
tmux -L "$socket" capture-pane -p -N -S - -E - | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
tmux -L "$socket" wait-for -S release
cat "$work/err" >&2
exit "$(cat "$work/status")"
