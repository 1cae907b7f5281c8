#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short while.
set -euo pipefail
dir=$1
seconds=${2:-20}
shopt -s nullglob
status=0
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  seeds="$(dirname "$0")/../fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  # A target's dictionary, when it has one: byte forms the fuzzer would hardly find by itself.
  dict="$(dirname "$0")/../fuzz/${name#fuzz_}.dict"
  options=()
  [ -f "$dict" ] && options+=(-dict="$dict")
  echo "== $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "${options[@]}" "$corpus" $seeds 2>&1 | tail -n 12 || status=1
done
exit $status
