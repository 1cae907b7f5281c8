#!/usr/bin/env bash
# Runs every benchmark program of a build; each prints its own comparison.
set -uo pipefail
dir=$1
for b in "$dir"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
# Benchmarks that drive the whole program (each starts its own X server and stand-in).
for s in "$(dirname "$0")"/../bench/*.sh; do
  [ -x "$s" ] || continue
  echo "== $(basename "$s")"
  "$s" "$dir"
done
