#!/usr/bin/env bash
# Starts the local service stand-in and the program against it.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ]; then
  echo "There is no X display (DISPLAY is not set): the program needs an X11 desktop. Stopping." >&2
  exit 1
fi
args=(-logcout)
if [ -f "$root/tools/standin/standin.py" ]; then
  state=$(mktemp -d)
  python3 "$root/tools/standin/standin.py" --port 0 --demo --die-with-parent --ready-file "$state/ready.json" \
    --log "$state/requests.log" --state-dir "$state" &
  standin=$!
  trap 'kill $standin 2>/dev/null; wait $standin 2>/dev/null; rm -rf "$state"' EXIT
  for _ in $(seq 100); do [ -s "$state/ready.json" ] && break; sleep 0.1; done
  eval "$(python3 "$root/tools/standin/standin.py" --print-env "$state/ready.json" 2>/dev/null || true)"
fi
"$root/$build/talvex-dudaruvovivo" "${args[@]}" "$@" || true
