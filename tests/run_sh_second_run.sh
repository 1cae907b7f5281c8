#!/usr/bin/env bash
# A second tools/run.sh (make run) while one is going must see the running one before it touches
# anything: one line saying so, a non-zero exit at once, and the kept state (the stand-in's CA and
# port, which the running session's links depend on) byte for byte as it was. The same when the
# program runs from another state folder, as when it was started by hand. A run whose program
# refuses its start-up ends with the program's exit code.
#
#   tests/run_sh_second_run.sh [BUILD_DIR]
#
# Everything runs on a private Xvfb with a private home and state folder; every process started is
# ended by its PID. Nothing leaves 127.0.0.1.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/slowdown.sh" || exit 2
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
[ -x "$build/talvex-dudaruvovivo" ] || { echo "run_sh_second_run: no program in $build (build first)" >&2; exit 2; }
for tool in Xvfb curl flock; do
  command -v "$tool" >/dev/null || { echo "run_sh_second_run: missing tool: $tool" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-runsh.XXXXXX")
pids=()
cleanup() {
  local i child
  # The program runs in the foreground of tools/run.sh, which ends (and stops its stand-in) once
  # the program has: the first run's children get the SIGTERM.
  if [ -n "${first:-}" ]; then
    for child in $(pgrep -P "$first"); do kill "$child" 2>/dev/null; done
    wait "$first" 2>/dev/null
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null && wait "${pids[$i]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

passes=0 failures=0
ok() { echo "run_sh_second_run: ok - $1"; passes=$((passes + 1)); }
bad() { echo "run_sh_second_run: FAILED - $1"; failures=$((failures + 1)); }
wait_for() {  # wait_for SECONDS command...: polls the command until it succeeds
  local end=$((SECONDS + $1))
  shift
  while ((SECONDS < end)); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}

fifo="$work/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp -noreset 4>"$fifo" >/dev/null 2>&1 &
pids+=($!)
read -r -t 20 display_number <"$fifo" || { echo "run_sh_second_run: Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$display_number"

# A private home: the program's own single-instance lock lives there, its data and pictures too.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" TMPDIR="$work/home/tmp"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR"
state="$work/state"

TALVEX_RUN_STATE="$state" "$root/tools/run.sh" "$build" -noballoon >"$work/first.out" 2>&1 &
first=$!
pids+=($first)
# Up: the program has taken its lock and started its client, so the stand-in is serving.
program_up() { grep -q "Client started (" "$work/first.out"; }
if ! wait_for "$(scaled 90)" program_up; then
  echo "run_sh_second_run: the first run did not start:" >&2
  cat "$work/first.out" >&2
  exit 2
fi
kept=(port standin/tls/ca.pem ready.json)
for f in "${kept[@]}"; do
  [ -s "$state/$f" ] || { echo "run_sh_second_run: the first run left no $f" >&2; exit 2; }
  mkdir -p "$work/before/$(dirname "$f")"
  cp "$state/$f" "$work/before/$f"
done
port=$(cat "$state/port")

# second_run NAME STATE_DIR [SWITCHES...]: tools/run.sh with that state folder, at most 25 s (the
# program's own wait for another instance is about 30 s).
second_run() {
  local name=$1 dir=$2
  shift 2
  TALVEX_RUN_STATE="$dir" timeout -k 5 25 "$root/tools/run.sh" "$build" "$@" >"$work/$name.out" 2>&1
}
# expect_refusal NAME RC WORD: a non-zero exit that was not the timeout, and one line naming WORD.
expect_refusal() {
  local name=$1 rc=$2 word=$3
  if [ "$rc" = 0 ] || [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    bad "$name: exit code $rc (0 or the 25 s limit), output: $(head -c 2000 "$work/$name.out")"
  elif [ "$(wc -l <"$work/$name.out")" != 1 ] || ! grep -q "$word" "$work/$name.out"; then
    bad "$name: wanted one line with \"$word\", got: $(head -c 2000 "$work/$name.out")"
  else
    ok "$name: exit code $rc, \"$(cat "$work/$name.out")\""
  fi
}
kept_unchanged() {
  local f
  for f in "${kept[@]}"; do
    cmp -s "$state/$f" "$work/before/$f" || { bad "$1: $f was changed"; return; }
  done
  ok "$1: ${kept[*]} unchanged"
}

rc=0
second_run same-state "$state" || rc=$?
expect_refusal same-state "$rc" "already running"
kept_unchanged same-state

# Another state folder: its own run lock is free, but the program (same home) is running.
rc=0
second_run other-state "$work/other-state" || rc=$?
expect_refusal other-state "$rc" "already running"
if [ -e "$work/other-state" ]; then bad "other-state: the refused run left $work/other-state"; else ok "other-state: no folder left"; fi
kept_unchanged other-state

rc=0
second_run fresh-same-state "$state" --fresh || rc=$?
expect_refusal fresh-same-state "$rc" "already running"
kept_unchanged fresh-same-state

# A switch the program refuses ends its start-up with exit code 1: tools/run.sh ends with that code
# (make run then reports the failure and ends with make's own 2), and the program's line names the
# switch in the log's sentence without the log's site prefix. -multi runs beside the first run.
rc=0
TALVEX_RUN_STATE="$work/refused-state" timeout -k 5 "$(scaled 60)" "$root/tools/run.sh" "$build" -multi -noballoon \
  -email someone@example.invalid >"$work/refused.out" 2>&1 || rc=$?
if [ "$rc" != 1 ]; then
  bad "refused -email: exit code $rc, wanted the program's 1; output: $(tail -c 2000 "$work/refused.out")"
elif ! grep -q "start-up failed: Email already initialized : .*The -email switch is not accepted" "$work/refused.out"; then
  bad "refused -email: no line names the switch: $(tail -c 2000 "$work/refused.out")"
else
  ok "refused -email: exit code 1, the switch named"
fi

# The first session goes on: its stand-in still answers under the kept CA, and its program runs.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 --cacert "$state/standin/tls/ca.pem" "https://127.0.0.1:$port/" || true)
if [ "$code" != 000 ] && [ -n "$code" ]; then ok "the running stand-in answers under the kept CA (HTTP $code)"; else bad "the running stand-in does not answer under the kept CA"; fi
if kill -0 "$first" 2>/dev/null; then ok "the first run goes on"; else bad "the first run ended"; fi

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
