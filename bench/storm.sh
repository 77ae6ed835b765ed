#!/usr/bin/env bash
# Restart storm: velto starts on a fresh copy of the 10,000,000-punch store (bench/history.sh)
# and, as soon as it listens, 200 simulated terminals (the store's own SIM-0001..SIM-0200) start
# together: handshakes, polls, syncs and pushes for SECONDS, then every acknowledged punch is
# checked to be stored exactly once. Prints the simulator's summary, p99 and slowest request per
# route, and whether any request ran into the terminals' 10 s limit; exits non-zero when one did,
# when the verification failed or when velto died.
# Usage: bench/storm.sh [SECONDS] [PUNCHES]   (defaults 60 and 10000000; STORM_VERIFY=no leaves
# out the check, for a build whose whole-history downloads take longer than the 10 s limit)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/history.sh"
seconds=${1:-60}
count=${2:-10000000}
bench_setup
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT

store=$(history_store "$count")
cp "$store" "$work/adms.db"
sync
start_velto "$work"
status=0
# velto runs with TZ=UTC (start_velto); the terminals write their times in the same zone. The
# simulator's per-request limit is the terminals' 10 s.
verify=--verify
[ "${STORM_VERIFY:-yes}" = no ] && verify=
TZ=UTC "$BUILD/velto-sim" --terminals "$HISTORY_TERMINALS" --duration "$seconds" --timeout 10 \
  $verify --quiet >"$work/summary.txt" || status=$?
alive=yes
kill -0 "$VELTO_PID" 2>/dev/null || alive=no
stop_velto

cat "$work/summary.txt"
echo
echo "storm: $HISTORY_TERMINALS terminals started together on $count stored punches, $seconds s;" \
  "machine load $(cut -d' ' -f1-3 /proc/loadavg)"
awk '$1 ~ /^(handshake|poll|push|cmd-upload|devicecmd|records)$/ && NF == 7 {
       printf "  %-12s p99 %9.1f ms   max %9.1f ms\n", $1, $6, $7; routes++; if ($7 >= 10000) late = 1 }
     /^errors:/ { for (i = 2; i <= NF; i++) if ($i ~ /^timeout=/) { split($i, a, "="); if (a[2] > 0) late = 1 } }
     END { if (!routes) { print "  no summary from the simulator"; exit 1 }
           print "  a request ran into the 10 s limit: " (late ? "yes" : "no"); exit late }' \
  "$work/summary.txt" || status=1
echo "  $(grep '^verify:' "$work/summary.txt" || echo "verify: not run")"
echo "  velto alive at the end: $alive; abandoned requests in its log:" \
  "$(grep -c 'http: panic serving' "$work/velto.log" || true)"
if [ "$status" -ne 0 ] || [ "$alive" != yes ]; then
  echo "storm FAILED (velto-sim exit status or a request past 10 s)" >&2
  exit 1
fi
echo "storm OK"
