#!/usr/bin/env bash
# Runs the whole ctest suite of a build (the CI build by default) several rounds with twice as many
# parallel tests as cores, then once held to two cores, each under a private X server, and lists
# every test that failed or timed out with the round it did so in. A test that passes alone but
# fails here depends on timing: it must wait for the event it needs instead.
#
#   tools/stress-tests.sh [BUILD_DIR]
#
# ROUNDS (default 3) rounds at JOBS parallel tests (default 2 x nproc); TWO_CORES=0 leaves out the
# round held to two cores (TWO_CORE_SET, default 0,1; run there with TWO_CORE_JOBS, default 4,
# parallel tests); ROUNDS=0 runs only that one; TIMEOUT
# (default 300) seconds per test; TESTS a ctest -R filter. The logs stay in LOG_DIR (default a new
# temporary folder). Exit code 0 only when every round passed.
#
# A round with more tests than cores gives them more time: TALVEX_TEST_SLOWDOWN (default 1, which
# scales every limit of the tests and TIMEOUT) is multiplied by the tests per core of that round.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-ci}
rounds=${ROUNDS:-3}
jobs=${JOBS:-$((2 * $(nproc)))}
two_cores=${TWO_CORES:-1}
two_core_jobs=${TWO_CORE_JOBS:-4}
two_core_set=${TWO_CORE_SET:-0,1}
timeout=${TIMEOUT:-300}
log_dir=${LOG_DIR:-$(mktemp -d -t talvex-stress.XXXXXX)}
source tools/slowdown.sh || exit 2
base_slowdown=$talvex_slowdown
mkdir -p "$log_dir"

if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "No test suite in $build: build it first (make build CI=1)." >&2
    exit 2
fi

export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

filter=()
[ -n "${TESTS:-}" ] && filter=(-R "$TESTS")

summary="$log_dir/failures.txt"
: > "$summary"
failed_rounds=0

# The slowdown of a round with $1 parallel tests on $2 cores: the base times the tests per core, or
# the base alone when there are fewer tests than cores.
round_slowdown() {
    awk -v b="$base_slowdown" -v j="$1" -v c="$2" 'BEGIN { f = b * j / c; print (f > b ? f : b) }'
}

# One round (ROUND_NAME SLOWDOWN COMMAND-PREFIX...); its failures go to the summary as
# "ROUND<TAB>test (Failed|Timeout|...)".
run_round() {
    local name=$1
    local slowdown=$2
    shift 2
    local log="$log_dir/$name.log"
    local started=$SECONDS
    talvex_slowdown=$slowdown
    "$@" env TALVEX_TEST_SLOWDOWN="$slowdown" tools/with-xvfb.sh ctest --test-dir "$build" \
        --timeout "$(scaled "$timeout")" --output-on-failure "${filter[@]}" > "$log" 2>&1
    local rc=$?
    # ctest lists what did not pass after this line, one "  NN - name (Reason)" per test.
    local failures
    failures=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]\+ - //p')
    local total
    total=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    echo "round $name: ${total:-no result} ($((SECONDS - started)) s, slowdown $slowdown, exit code $rc, log $log)"
    if [ -n "$failures" ]; then
        while IFS= read -r line; do printf '%s\t%s\n' "$name" "$line" >> "$summary"; done <<< "$failures"
    fi
    if [ $rc -ne 0 ]; then
        failed_rounds=$((failed_rounds + 1))
        [ -z "$failures" ] && printf '%s\t(no test listed; see the log)\n' "$name" >> "$summary"
    fi
}

for ((round = 1; round <= rounds; ++round)); do
    run_round "parallel-$round-j$jobs" "$(round_slowdown "$jobs" "$(nproc)")" env CTEST_PARALLEL_LEVEL="$jobs"
done
if [ "$two_cores" != 0 ]; then
    if command -v taskset > /dev/null && taskset -c "$two_core_set" true 2> /dev/null; then
        run_round "two-cores-j$two_core_jobs" "$(round_slowdown "$two_core_jobs" "$(taskset -c "$two_core_set" nproc)")" \
            taskset -c "$two_core_set" env CTEST_PARALLEL_LEVEL="$two_core_jobs"
    else
        echo "round two-cores: skipped (taskset cannot hold this process to cores $two_core_set)"
    fi
fi

echo
if [ -s "$summary" ]; then
    echo "Tests that failed or timed out (round, test, reason):"
    sort "$summary" | sed 's/^/  /'
    echo "Rounds with failures: $failed_rounds"
    exit 1
fi
echo "Every round passed."
