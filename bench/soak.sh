#!/usr/bin/env bash
# Soak: 1,000 simulated terminals against a velto on a fresh directory for 60 s (handshake,
# polls, sync uploads, real-time pushes), then every acknowledged punch is checked to be
# stored exactly once. Prints the simulator's summary and the p99 poll latency; exits
# non-zero when the run or the verification failed. Also reports velto's peak resident
# memory and most open descriptors.
# Usage: bench/soak.sh [TERMINALS] [SECONDS] [POLL-INTERVAL] [PUSHES-PER-MINUTE]
#   real terminals: bench/soak.sh 10000 120 10 1
source "$(dirname "$0")/lib.sh"
terminals=${1:-1000}
seconds=${2:-60}
poll_interval=${3:-2}
push_rate=${4:-6}
bench_setup
# A connection per terminal on each side, and room for the files and the log.
fds=$(( terminals + 1000 > 10000 ? terminals + 1000 : 10000 ))
ulimit -n "$fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT

start_velto "$work"
status=0
# velto runs with TZ=UTC (start_velto); the terminals must write their times in the same zone.
most_fds=0
( while kill -0 "$VELTO_PID" 2>/dev/null; do
    n=$(ls "/proc/$VELTO_PID/fd" 2>/dev/null | wc -l)
    [ "$n" -gt "$most_fds" ] && most_fds=$n && echo "$most_fds" >"$work/fds"
    sleep 1
  done ) &
watcher=$!
TZ=UTC "$BUILD/velto-sim" --terminals "$terminals" --duration "$seconds" --verify --quiet \
  --poll-interval "$poll_interval" --push-rate "$push_rate" \
  --save "$work/punches.txt" >"$work/summary.txt" || status=$?
alive=yes
kill -0 "$VELTO_PID" 2>/dev/null || alive=no
peak=$( [ "$alive" = yes ] && hwm_kib "$VELTO_PID" || echo 0)
kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null || true
stop_velto

cat "$work/summary.txt"
p99=$(awk '$1 == "poll" { print $6 }' "$work/summary.txt")
p99_writing=$(awk '$1 == "poll-cmd" { print $6 }' "$work/summary.txt")
echo "soak: $terminals terminals, $seconds s: p99 poll latency ${p99:-?} ms" \
  "(polls answered with a command: ${p99_writing:-?} ms); velto alive at the end: $alive;" \
  "abandoned requests in its log: $(grep -c 'http: panic serving' "$work/velto.log" || true);" \
  "peak resident memory $((peak / 1024)) MiB; most open descriptors $(cat "$work/fds" 2>/dev/null || echo ?)"
if [ "$status" -ne 0 ] || [ "$alive" != yes ]; then
  echo "soak FAILED (velto-sim exit status $status)" >&2
  exit 1
fi
echo "soak OK"
