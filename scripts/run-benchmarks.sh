#!/usr/bin/env bash
# Runs every benchmark program that the bench build produced.
set -euo pipefail
build_dir="${1:-build-bench}"
found=0
for program in "$build_dir"/bench/bench_*; do
  [ -x "$program" ] || continue
  found=1
  echo "== $(basename "$program")"
  "$program"
done
[ "$found" = 1 ] || echo "no benchmarks built"
