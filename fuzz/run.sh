#!/usr/bin/env bash
# Builds the fuzz targets (clang-14, AddressSanitizer with UndefinedBehaviorSanitizer,
# in build-fuzz/) and runs each for SECONDS (default 30) from the seeds in corpus/.
# New inputs go to build-fuzz/fuzz-corpus/<target>/, crashes to build-fuzz/fuzz-crashes/;
# every target runs, and the run fails when any of them crashed.
#   fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DGRANARY_FUZZ=ON -DGRANARY_SANITIZE=address >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(ls fuzz/corpus))
fi
# libFuzzer brings libstdc++ ahead of the shared sanitizer runtime: harmless here.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:verify_asan_link_order=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/fuzz-crashes"
crashed=()
for target in "${targets[@]}"; do
  mkdir -p "$build/fuzz-corpus/$target"
  echo "fuzz_$target: $seconds s"
  if ! "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-crashes/$target-" "$build/fuzz-corpus/$target" "fuzz/corpus/$target" \
      2>"$build/fuzz-$target.log"; then
    grep -aE -A12 "ERROR: (AddressSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error" \
      "$build/fuzz-$target.log" | head -40
    grep -a "Test unit written to" "$build/fuzz-$target.log"
    crashed+=("$target")
  fi
  grep -aE "^stat::number_of_executed_units|^stat::new_units_added" "$build/fuzz-$target.log" | tr '\n' ' '
  echo
done
if [ ${#crashed[@]} -gt 0 ]; then
  echo "fuzz targets that crashed: ${crashed[*]}" >&2
  exit 1
fi
