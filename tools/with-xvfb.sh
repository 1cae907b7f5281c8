#!/usr/bin/env bash
# Runs a command with DISPLAY pointing at a private Xvfb, which is stopped afterwards.
set -uo pipefail
source "$(dirname "$0")/slowdown.sh" || exit 2
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp -noreset 4>"$fifo" >/dev/null 2>&1 &
xpid=$!
read -r -t "$(scaled 20)" num < "$fifo" || { echo "Xvfb did not start" >&2; kill $xpid 2>/dev/null; rm -f "$fifo"; exit 1; }
rm -f "$fifo"
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null' EXIT
export DISPLAY=":$num"
"$@"
