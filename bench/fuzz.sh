#!/usr/bin/env bash
# Fuzzing speed: executions per second of each fuzz target, started from its seed corpus with
# a fixed seed, as a ratio against libFuzzer's loop around an empty target (same
# instrumentation and sanitizers) measured in the same run; medians of RUNS runs, one run at
# a time. Coverage (cov: edges, ft: features) is that of the last run.
# Usage: bench/fuzz.sh [seconds-per-run] [runs]     (defaults 15 and 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
runs=${2:-3}
build=$root/build-fuzz
targets=(http_head request_body query upload_line stored_time json_writer whole_request)
FUZZ_BUILD_ONLY=1 "$root/fuzz/run.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# run NAME: one timed run; appends its exec/s to $tmp/NAME.rates, keeps its coverage line.
run() {
  local name=$1 exe=$build/${1}_fuzzer corpus=$tmp/corpus-$1-$RANDOM log=$tmp/$1.log
  local inputs=()
  [ -d "$root/fuzz/corpus/$name" ] && inputs+=("$root/fuzz/corpus/$name")
  mkdir -p "$corpus"
  "$exe" -seed=1 -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 \
    "$corpus" "${inputs[@]}" >"$log" 2>&1
  grep -a 'average_exec_per_sec' "$log" | awk '{print $2}' >>"$tmp/$name.rates"
  grep -a 'DONE' "$log" | tail -1 | grep -o 'cov: [0-9]* ft: [0-9]*' >"$tmp/$name.cov"
  rm -rf "$corpus"
}

median() { sort -n "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for ((r = 0; r < runs; r++)); do
  run noop
  for name in "${targets[@]}"; do run "$name"; done
done

anchor=$(median "$tmp/noop.rates")
echo "anchor: empty target, median $anchor exec/s over $runs runs of ${seconds}s"
printf '%-14s %10s %8s  %s\n' target exec/s ratio coverage
for name in "${targets[@]}"; do
  rate=$(median "$tmp/$name.rates")
  printf '%-14s %10s %8s  %s\n' "$name" "$rate" \
    "$(awk -v a="$rate" -v b="$anchor" 'BEGIN {printf "%.4fx", a / b}')" "$(cat "$tmp/$name.cov")"
done
