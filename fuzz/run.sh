#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# replays every seed and regression input, then fuzzes each target for a bounded time, two
# at a time. Exits non-zero when any target fails; the last line is "N passed, N failed".
#
# Usage: fuzz/run.sh [seconds-per-target]     (default 45: about 4 minutes on 2 cores)
# FUZZ_JOBS sets how many targets run at once (default 2); FUZZ_WORK_DIR keeps the grown
# corpora and logs there instead of in a temporary directory; FUZZ_BUILD_ONLY=1 only builds.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-45}
jobs=${FUZZ_JOBS:-2}
build=$root/build-fuzz
targets=(http_head session_head request_body query upload_line stored_time json_writer whole_request reply_framing)

# clang 16 is the first Debian 12 clang that builds the service's C++20 (std::source_location
# with libstdc++ 12); libclang-rt-16-dev holds libFuzzer.
"$root/scripts/need.sh" clang-16 libclang-rt-16-dev cmake ninja-build libboost1.81-dev \
  libsqlite3-dev nlohmann-json3-dev || exit 1
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 "${launcher[@]}" \
    >&2 || exit 1
fi
cmake --build "$build" >&2 || exit 1
[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0

if [ -n "${FUZZ_WORK_DIR:-}" ]; then
  work=$FUZZ_WORK_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# Runs one target; leaves "passed" or "failed" and its figures in $work/<name>.result.
fuzz_target() {
  local name=$1 exe=$build/${1}_fuzzer log=$work/$1.log
  local inputs=() options=(-close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$work/$name-")
  for dir in "$root/fuzz/corpus/$name" "$root/fuzz/regressions/$name"; do
    [ -d "$dir" ] && inputs+=("$dir")
  done
  case $name in http_head | session_head | request_body | whole_request) options+=(-dict="$root/fuzz/http.dict") ;; esac
  mkdir -p "$work/$name-corpus"
  # Regression inputs are replayed, not fuzzed from: one of them (a head at the header limit)
  # costs a thousand ordinary inputs and would take most of the run.
  if ! "$exe" "${options[@]}" -runs=0 "${inputs[@]}" >"$log" 2>&1 ||
     ! "$exe" "${options[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        "$work/$name-corpus" "$root/fuzz/corpus/$name" >>"$log" 2>&1; then
    mkdir -p "$build/crashes"
    cp "$work/$name-"crash-* "$work/$name-"leak-* "$work/$name-"timeout-* "$work/$name-"oom-* \
      "$build/crashes/" 2>/dev/null
    echo "failed" >"$work/$name.result"
    return
  fi
  local done_line execs
  done_line=$(grep -a 'DONE' "$log" | tail -1 | grep -o 'cov: [0-9]* ft: [0-9]*')
  execs=$(grep -a 'stat::average_exec_per_sec' "$log" | tail -1 | awk '{print $2}')
  echo "passed $done_line exec/s: $execs" >"$work/$name.result"
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  fuzz_target "$name" &
done
wait

passed=0
failed=0
for name in "${targets[@]}"; do
  result=$(cat "$work/$name.result" 2>/dev/null || echo failed)
  printf '%-14s %s\n' "$name" "$result"
  if [[ $result == passed* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    grep -a -A3 'property failed\|ERROR: \|runtime error' "$work/$name.log" | head -20
    echo "inputs kept in $build/crashes/"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
