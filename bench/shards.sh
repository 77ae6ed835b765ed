#!/usr/bin/env bash
# Terminals spread over three velto instances behind nginx against one velto alone, in the same
# run: velto-sim plays the same fleet for the same time against each (the single instance
# directly, the three through deploy/nginx/velto-shards.conf), each velto in a network namespace
# of its own (tests/shards/lib.sh). Prints requests, median and p99 latency per route, and the peak
# resident memory of each velto, as ratios against the single instance. Needs root.
# usage: bench/shards.sh [TERMINALS] [SECONDS] [POLL_INTERVAL] [PUSH_RATE]
source "$(dirname "$0")/../tests/shards/lib.sh"
terminals=${1:-600}
seconds=${2:-60}
interval=${3:-2}
rate=${4:-6}
shards_setup
work=$(mktemp -d)
trap 'shards_down; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM  # the EXIT trap cleans up
shards_net 3
run() {  # run HOST OUT: one simulation; fails unless every punch was acknowledged and verified
  sim --host "$1" --terminals "$terminals" --duration "$seconds" --poll-interval "$interval" \
    --push-rate "$rate" --prefix B- --quiet >"$2" || { cat "$2"; echo "run against $1 failed" >&2; exit 1; }
}
hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/${INSTANCE_PID[$1]}/status"; }

start_instance 1 "$work/single"
run "$(instance_addr 1)" "$work/single.txt"
single_hwm=$(hwm 1)
kill_instance 1

for i in 1 2 3; do start_instance "$i" "$work/instance$i"; done
: >"$work/terminals.map"
start_nginx "$work/nginx" "$work/terminals.map"
run 127.0.0.1 "$work/shards.txt"
shard_hwm=$(for i in 1 2 3; do hwm "$i"; done)

echo "$terminals terminals, $seconds s, a poll every $interval s, $rate punches per terminal per minute"
echo "anchor: one velto, directly; measured: three velto instances through nginx"
awk -v single="$single_hwm" -v shards="$(echo $shard_hwm)" '
  FNR == 1 { file++ }
  $2 ~ /^[0-9]+$/ && NF == 7 {
    req[file, $1] = $2; p50[file, $1] = $4; p99[file, $1] = $6; if (file == 1) order[++n] = $1
  }
  END {
    printf "%-12s %9s %9s %6s %9s %9s %6s %9s %9s %6s\n", "route", "requests", "anchor", "ratio",
      "p50_ms", "anchor", "ratio", "p99_ms", "anchor", "ratio"
    for (i = 1; i <= n; i++) {
      r = order[i]
      printf "%-12s %9d %9d %6.3f %9.3f %9.3f %6.2f %9.3f %9.3f %6.2f\n", r, req[2, r], req[1, r],
        req[2, r] / req[1, r], p50[2, r], p50[1, r], (p50[1, r] > 0 ? p50[2, r] / p50[1, r] : 0),
        p99[2, r], p99[1, r], (p99[1, r] > 0 ? p99[2, r] / p99[1, r] : 0)
    }
    split(shards, h, " ")
    printf "peak resident memory per instance: %d, %d, %d KiB; anchor %d KiB; ratios %.3f, %.3f, %.3f\n",
      h[1], h[2], h[3], single, h[1] / single, h[2] / single, h[3] / single
  }' "$work/single.txt" "$work/shards.txt"
