#!/usr/bin/env bash
# Runs every benchmark program that the bench build produced.
set -euo pipefail
build_dir="${1:-build}"
found=0
for program in "$build_dir"/bench/bench_*; do
  [ -x "$program" ] || continue
  found=1
  echo "== $(basename "$program")"
  "$program"
done
[ "$found" = 1 ] || echo "no benchmarks built"
# The page's own figures need the program, the scripted relay and Chromium.
if [ -x "$build_dir/varnelai" ] && [ -f ui/package.json ]; then
  echo "== page load"
  here="$(pwd)"
  (cd ui && VARNEL_BINARY="$here/$build_dir/varnelai" npm run --silent bench)
fi
