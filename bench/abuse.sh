#!/usr/bin/env bash
# Memory after abuse. Simulated terminals are served throughout (velto-sim, verified at the
# end) while hostile bursts hit the server: garbage, ~2 MB header sections, 1 MiB upload
# lines and slow clients (bench/hostile.py), each burst bounded in requests and seconds.
# After each burst and a pause, velto's resident memory is compared with its figure before
# the first burst (the anchor, same run); the peak is reported too.
# Usage: bench/abuse.sh [BURSTS] [REQUESTS] [SECONDS]
source "$(dirname "$0")/lib.sh"
bursts=${1:-3} requests=${2:-20000} seconds=${3:-40}
settle=10 terminals=50
bench_setup python3
ulimit -n 10000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
SIM_PID=
trap 'stop_velto; [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null; rm -rf "$work"' EXIT

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
threads() { ls "/proc/$VELTO_PID/task" | wc -l; }

start_velto "$work"
TZ=UTC "$BUILD/velto-sim" --terminals "$terminals" --duration $((bursts * (seconds + settle) + 15)) \
  --verify --quiet >"$work/sim.txt" 2>&1 &
SIM_PID=$!
sleep 10
before=$(rss_kib "$VELTO_PID")
echo "before: $(mib "$before") MiB, $(threads) threads" >&2
afters=()
for b in $(seq 1 "$bursts"); do
  python3 "$ROOT/bench/hostile.py" "$VELTO_PORT" "$requests" "$seconds" >&2
  echo "burst $b: at its end $(mib "$(rss_kib "$VELTO_PID")") MiB, $(threads) threads" >&2
  sleep "$settle"
  after=$(rss_kib "$VELTO_PID")
  afters+=("$after")
  echo "burst $b: $settle s later $(mib "$after") MiB, $(threads) threads" >&2
done
peak=$(hwm_kib "$VELTO_PID")
status=0
wait "$SIM_PID" || status=$?
SIM_PID=
tail -n 12 "$work/sim.txt" >&2
[ "$status" -eq 0 ] || echo "velto-sim FAILED (exit status $status): terminals not served throughout" >&2
last=${afters[-1]}
echo "memory after abuse (anchor: resident memory before the first burst, $(mib "$before") MiB):" \
  "after each burst $(for a in "${afters[@]}"; do printf '%s ' "$(ratio "$a" "$before")"; done)x" \
  "(+$(mib $((last - before))) MiB after the last), peak $(ratio "$peak" "$before")x;" \
  "$bursts bursts of up to $requests requests in $seconds s, $terminals terminals served throughout"
exit "$status"
