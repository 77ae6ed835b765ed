#!/usr/bin/env bash
# Soak: 1,000 simulated terminals against a velto on a fresh directory for 60 s (handshake,
# polls, sync uploads, real-time pushes), then every acknowledged punch is checked to be
# stored exactly once. Prints the simulator's summary and the p99 poll latency; exits
# non-zero when the run or the verification failed.
# Usage: bench/soak.sh [TERMINALS] [SECONDS]
source "$(dirname "$0")/lib.sh"
terminals=${1:-1000}
seconds=${2:-60}
bench_setup
ulimit -n 10000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT

start_velto "$work"
status=0
# velto runs with TZ=UTC (start_velto); the terminals must write their times in the same zone.
TZ=UTC "$BUILD/velto-sim" --terminals "$terminals" --duration "$seconds" --verify --quiet \
  --save "$work/punches.txt" >"$work/summary.txt" || status=$?
alive=yes
kill -0 "$VELTO_PID" 2>/dev/null || alive=no
stop_velto

cat "$work/summary.txt"
p99=$(awk '$1 == "poll" { print $6 }' "$work/summary.txt")
echo "soak: $terminals terminals, $seconds s: p99 poll latency ${p99:-?} ms; velto alive at the end: $alive;" \
  "abandoned requests in its log: $(grep -c 'http: panic serving' "$work/velto.log" || true)"
if [ "$status" -ne 0 ] || [ "$alive" != yes ]; then
  echo "soak FAILED (velto-sim exit status $status)" >&2
  exit 1
fi
echo "soak OK"
