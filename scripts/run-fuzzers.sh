#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time; a crash fails the run.
set -euo pipefail
build_dir="${1:-build-fuzz}"
seconds="${2:-60}"
for program in "$build_dir"/fuzz/fuzz_*; do
  [ -x "$program" ] || continue
  name="$(basename "$program")"
  corpus="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$build_dir/corpus/$name"
  echo "== $name for ${seconds}s"
  seeds=()
  [ -d "$corpus" ] && seeds+=("$corpus")
  "$program" -max_total_time="$seconds" -print_final_stats=0 "$build_dir/corpus/$name" "${seeds[@]}"
done
