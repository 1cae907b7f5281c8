#!/usr/bin/env bash
# Runs every benchmark program of a build; each prints its own comparison.
set -uo pipefail
dir=$1
for b in "$dir"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
