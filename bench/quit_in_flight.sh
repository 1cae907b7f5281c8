#!/usr/bin/env bash
# SIGTERM while each request of the program is held, measured: the cases of the whole-program test
# table EachRequest/QuitInFlightTest (the local stand-in holds one endpoint's answer, silent or
# trickling, a request to it is started, and the program gets SIGTERM), each in a test process of
# its own, against the build given (the release build by default). Prints, per case, the time from
# SIGTERM until the program's process has ended; goal: at most 3000 ms each.
#
#   bench/quit_in_flight.sh [BUILD_DIR] [ROUNDS]     (defaults: build 1)
#   FILTER (a grep pattern on the case names) picks cases, e.g. FILTER=Publish.
#
# The test binary starts its own X server, tray, stand-in and program, and ends each by its PID;
# nothing leaves 127.0.0.1. Pin it like any benchmark: taskset -c 2,3 bench/quit_in_flight.sh.

set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
rounds=${2:-1}
filter=${FILTER:-.}
goal_ms=3000
tests="$build/tests/test_dudaruvovivo_MainTest"
if [ ! -x "$tests" ]; then
  echo "quit_in_flight: $tests is missing (cmake --build $build --target test_dudaruvovivo_MainTest)" >&2
  exit 1
fi
export QT_QPA_PLATFORM=offscreen
# A sanitizer build needs the suppressions its tests run with.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tools/lsan.supp:print_suppressions=0}

mapfile -t cases < <("$tests" --gtest_list_tests --gtest_filter='EachRequest/QuitInFlightTest.*' |
  awk '/^  /{ print $1 }' | grep -E -- "$filter")
[ ${#cases[@]} -gt 0 ] || { echo "quit_in_flight: no case matches '$filter'" >&2; exit 1; }

echo "quit_in_flight: $build, ${#cases[@]} cases x $rounds rounds, goal ${goal_ms} ms from SIGTERM to exit"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %8s %8s %8s  %s\n' case min median max verdict
over=0
failed=0
for c in "${cases[@]}"; do
  name=${c#*/}
  times=()
  note=""
  for ((r = 0; r < rounds; ++r)); do
    # Each case in a process of its own: a test process signs in one configuration only.
    out=$("$tests" --gtest_filter="EachRequest/QuitInFlightTest.$c" 2>&1)
    if grep -q '^\[  SKIPPED \]' <<<"$out"; then note="skipped (no answer to trickle)"; break; fi
    ms=$(grep -oE 'process ended after [0-9]+ ms' <<<"$out" | grep -oE '[0-9]+' | tail -1)
    if [ -z "$ms" ] || ! grep -q '^\[       OK \]' <<<"$out"; then
      note="FAILED (the test's own output: run it alone)"
      failed=$((failed + 1))
      [ -n "$ms" ] && times+=("$ms")
      break
    fi
    times+=("$ms")
  done
  if [ ${#times[@]} -eq 0 ]; then
    printf '%-28s %8s %8s %8s  %s\n' "$name" - - - "$note"
    continue
  fi
  read -r min med max < <(printf '%s\n' "${times[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }')
  if [ -z "$note" ]; then
    if [ "$max" -le "$goal_ms" ]; then note="ok"; else note="over the goal"; over=$((over + 1)); fi
  fi
  printf '%-28s %8s %8s %8s  %s\n' "$name" "$min" "$med" "$max" "$note"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "over the goal: $over, failed: $failed"
[ "$failed" -eq 0 ]
