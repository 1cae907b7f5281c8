#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short while, as many at once as there are cores
# (FUZZ_JOBS): each keeps a core of its own for its seconds, and the reports come in a fixed order.
set -euo pipefail
dir=$1
seconds=${2:-20}
parallel=${FUZZ_JOBS:-$(nproc)}
shopt -s nullglob
logs=$(mktemp -d -t talvex-fuzz.XXXXXX)
trap 'rm -rf "$logs"' EXIT

run_one() {
  local f=$1 name
  name=$(basename "$f")
  local corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  local seeds
  seeds="$(dirname "$0")/../fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  # A target's dictionary, when it has one: byte forms the fuzzer would hardly find by itself.
  local dict="$(dirname "$0")/../fuzz/${name#fuzz_}.dict"
  local options=()
  [ -f "$dict" ] && options+=(-dict="$dict")
  local rc=0
  "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "${options[@]}" "$corpus" $seeds \
    > "$logs/$name.log" 2>&1 || rc=$?
  echo "$rc" > "$logs/$name.rc"
}

targets=()
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  targets+=("$f")
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$f" &
done
wait

status=0
for f in "${targets[@]}"; do
  name=$(basename "$f")
  echo "== $name for ${seconds}s"
  tail -n 12 "$logs/$name.log"
  [ "$(cat "$logs/$name.rc" 2>/dev/null)" = 0 ] || status=1
done
exit $status
