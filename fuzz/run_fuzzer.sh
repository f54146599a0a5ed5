#!/usr/bin/env bash
# Runs one libFuzzer program for FUZZ_SECONDS (60 if unset) over its inputs, as ctest's
# `fuzzing` label does: new inputs go to BUILD/found/NAME, a failing one to BUILD/findings,
# the whole log to BUILD/NAME.log. Inputs that are not there are left out.
#
#   run_fuzzer.sh PROGRAM BUILD INPUT...
set -euo pipefail
program=$1
build=$2
name=$(basename "$program")
seconds=${FUZZ_SECONDS:-60}
found=$build/found/$name
rm -rf "$found" && mkdir -p "$found" "$build/findings"
inputs=()
for input in "${@:3}"; do
  [ -e "$input" ] && inputs+=("$input")
done
log=$build/$name.log
if ! "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=100000 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/" "$found" "${inputs[@]}" >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "$name found a failing input: see $build/findings/"
  exit 1
fi
echo "$name, $seconds s: $(grep -m1 'stat::number_of_executed_units' "$log"), $(grep -m1 'stat::new_units_added' "$log")"
