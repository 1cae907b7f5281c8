#!/usr/bin/env bash
# Starts the local service stand-in and the program against it:
#   tools/run.sh [BUILD_DIR] [--fresh] [PROGRAM SWITCHES...]
# The stand-in's accounts, tokens, files and links and the program's own settings are kept in one
# folder between runs (TALVEX_RUN_STATE, default BUILD_DIR/run-state), so that a restart finds the
# sign-in it left; --fresh empties that folder first.
set -euo pipefail
build=${1:-build}
[ $# -gt 0 ] && shift
fresh=0
if [ "${1:-}" = "--fresh" ]; then
  fresh=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ -z "${DISPLAY:-}" ]; then
  echo "There is no X display (DISPLAY is not set): the program needs an X11 desktop. Stopping." >&2
  exit 1
fi
state=${TALVEX_RUN_STATE:-$build/run-state}
new_state=0
[ -d "$state" ] || new_state=1
mkdir -p "$state"
chmod 700 "$state"
# One run per state folder, for the whole run: a second one would start another stand-in on another
# port and write its CA and port over the running session's, so that the running session's links
# could no longer be fetched, and after the next start no earlier link at all. Children do not get
# the descriptor: a browser the program opens must not hold the lock after the run.
exec 9>>"$state/run.lock"
if ! flock -n 9; then
  echo "Another make run is already running with $state: quit it from its tray menu first." >&2
  exit 1
fi
# The program started by hand (or from another state folder) holds its own lock; it would wait half
# a minute for it and give up, after this run had started a stand-in for nothing. -multi runs beside.
program_lock="${HOME:-}/.Dudaruvovivo-${USER:-}1"
multi=0
for arg in "$@"; do [ "$arg" = -multi ] && multi=1; done
if [ "$multi" = 0 ] && [ -f "$program_lock" ] && ! flock -n -s "$program_lock" true; then
  if [ "$new_state" = 1 ]; then rm -rf "$state"; fi
  echo "Dudaruvovivo Talvex is already running (it holds $program_lock): quit it from its tray menu first." >&2
  exit 1
fi
if [ "$fresh" = 1 ]; then find "$state" -mindepth 1 -maxdepth 1 ! -name run.lock -exec rm -rf {} +; fi
echo "Stand-in state and program settings are kept in $state (make run-fresh starts from scratch)."
# The program's settings (its tokens from this stand-in among them) stay with the stand-in's state,
# apart from the settings of a real installation.
export XDG_CONFIG_HOME="$state/config"

args=(-logcout)
standin=
stop_standin() {
  if [ -n "$standin" ]; then
    kill "$standin" 2>/dev/null || true  # SIGTERM: the stand-in writes its state back and ends
    wait "$standin" 2>/dev/null || true
  fi
}
trap stop_standin EXIT
# The port of the last run first, so that its public links keep working; any free one otherwise.
for port in $(cat "$state/port" 2>/dev/null || true) 0; do
  rm -f "$state/ready.json"
  python3 "$root/tools/standin/standin.py" --port "$port" --demo --die-with-parent \
    --ready-file "$state/ready.json" --log "$state/requests.log" --state-dir "$state/standin" \
    --keep-state "$state/standin.json" 9>&- &
  standin=$!
  while kill -0 "$standin" 2>/dev/null && [ ! -s "$state/ready.json" ]; do sleep 0.1; done
  [ -s "$state/ready.json" ] && break
  wait "$standin" 2>/dev/null || true
  standin=
done
if [ -z "$standin" ]; then
  echo "The local stand-in did not start." >&2
  exit 1
fi
eval "$(python3 "$root/tools/standin/standin.py" --print-env "$state/ready.json")"
python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' "$state/ready.json" > "$state/port"
# The program's exit code is this script's (and make run's): a refused start-up must not look
# like a clean run to whoever called it.
rc=0
"$build/talvex-dudaruvovivo" "${args[@]}" "$@" 9>&- || rc=$?
exit "$rc"
