#!/usr/bin/env bash
# Isolation: N simulated terminals alone on an empty store, then the same heavy work alone, then
# the terminals again while K connections send heavy but valid requests (uploads of 20,000
# punches, an upload whose one line is 1 MiB, /records downloads of 50,000 punches of one
# terminal) and SLOW connections hold a large upload or download at 4 bytes a second
# (bench/heavy.py). Prints per route p50/p99 alone and with the heavy work, their ratios, the
# heavy requests served with and without the terminals, errors, the verification of every
# punch, velto's resident memory before and after the bursts (and against a velto started afresh
# on the store they left, which holds the same index), and its memory per slow peer.
# Exits non-zero when a run had errors or a punch was not stored exactly once. The heavy clients
# run at the lowest priority: they share the machine with velto here, where real ones would
# not, and their Python costs more CPU than velto's work for them.
# Usage: bench/isolation.sh [TERMINALS] [K] [SLOW] [SECONDS]   (defaults 100, 6, 400, 40)
# Run it in a network namespace of its own (it uses port 8081):
#   unshare -n sh -c 'ip link set lo up; exec bench/isolation.sh'
source "$(dirname "$0")/lib.sh"
terminals=${1:-100}
heavy=${2:-6}
slow=${3:-400}
seconds=${4:-40}
bench_setup python3
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT

start_velto "$work"
python3 "$ROOT/bench/heavy.py" "$VELTO_PORT" fill
wait_idle
status=0
sim() {  # sim PREFIX: the terminals for $seconds, every acknowledged punch verified
  TZ=UTC "$BUILD/velto-sim" --terminals "$terminals" --duration "$seconds" --prefix "$1" \
    --timeout 10 --verify --quiet >"$work/$1.txt" || status=1
}

sim ALONE-
rss_before=$(rss_kib "$VELTO_PID")
nice -n 19 python3 "$ROOT/bench/heavy.py" "$VELTO_PORT" "$seconds" "$heavy" 0 >"$work/heavy-alone.txt"
# The heavy work starts first and outlasts the terminals.
nice -n 19 python3 "$ROOT/bench/heavy.py" "$VELTO_PORT" "$((seconds + 10))" "$heavy" "$slow" \
  >"$work/heavy-with.txt" &
heavy_pid=$!
sleep 4
rss_slow_base=$(rss_kib "$VELTO_PID")
sim WITH-
rss_during=$(rss_kib "$VELTO_PID")
wait "$heavy_pid"
sleep 5
rss_after=$(rss_kib "$VELTO_PID")
sleep 10
rss_later=$(rss_kib "$VELTO_PID")
stored=$(sqlite3 "$work/adms.db" "SELECT COUNT(*) FROM records")
alive=yes
kill -0 "$VELTO_PID" 2>/dev/null || { alive=no; status=1; }
# What the stored punches' index accounts for: a velto started afresh on the same store, once
# its start-up pass is done.
stop_velto
start_velto "$work"
wait_idle
rss_fresh=$(rss_kib "$VELTO_PID")

echo "isolation: $terminals terminals, $seconds s; $heavy heavy connections, $slow slow;" \
  "machine load $(cut -d' ' -f1-3 /proc/loadavg)"
route_ratios "$work/ALONE-.txt" "$work/WITH-.txt" alone with
for phase in ALONE- WITH-; do
  printf '  %-6s %s | %s\n' "$phase" "$(grep '^errors:' "$work/$phase.txt")" \
    "$(grep -i 'verif' "$work/$phase.txt" | head -1)"
done
echo "  heavy served alone:           $(cat "$work/heavy-alone.txt")"
echo "  heavy served with terminals:  $(cat "$work/heavy-with.txt")"
echo "  records stored: $stored; velto alive: $alive"
echo "  resident KiB: before bursts $rss_before, with slow peers $rss_slow_base," \
  "during $rss_during, 5 s after $rss_after, 15 s after $rss_later"
echo "  beyond a fresh start on the same store ($rss_fresh KiB, its index):" \
  "$(awk -v a="$rss_after" -v f="$rss_fresh" 'BEGIN { printf "%.1f MiB", (a - f) / 1024 }') 5 s after," \
  "$(awk -v a="$rss_later" -v f="$rss_fresh" 'BEGIN { printf "%.1f MiB", (a - f) / 1024 }') 15 s after"
echo "  per slow peer: $(awk -v a="$rss_slow_base" -v b="$rss_before" -v n="$slow" \
  'BEGIN { printf "%.1f KiB", (a - b) / n }') (resident growth with them open, heavy work included)"
exit "$status"
