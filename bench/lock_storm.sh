#!/usr/bin/env bash
# Lock storm: another program holds adms.db locked beyond the busy timeout while terminals poll.
# Each poll then fails, as a read of the file would, and its terminal is treated as never synced:
# asked for its whole history, it sends all of it, every terminal at once. On the
# 1,000,000-punch store of bench/history.sh (its 200 terminals SIM-0001..SIM-0200, their last sync
# set to now, so that their polls are answered "OK" until the lock):
#   1. 100 new terminals (BEFORE-) alone for SECONDS: the anchor;
#   2. the 200 terminals, each holding BACKLOG punches; 10 s in, another program takes the
#      exclusive lock and holds it for LOCK seconds (longer than a poll interval plus the 5 s
#      busy timeout, so that every one of them polls into it);
#   3. 30 s after the lock's release, 100 other new terminals (AFTER-) for SECONDS, beside the
#      200 still sending.
# Prints per route p50/p99 of the new terminals before and after and the ratios, the 200
# terminals' own summary, the commands the lock storm sent (full-history queries), and whether
# every acknowledged punch of all three fleets was stored exactly once. Exits non-zero when a run
# had errors or a punch was not stored exactly once.
# Usage: bench/lock_storm.sh [SECONDS] [LOCK] [BACKLOG]   (defaults 30, 15 and 5000)
# Run it in a network namespace of its own (it uses port 8081):
#   unshare -n sh -c 'ip link set lo up; exec bench/lock_storm.sh'
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/history.sh"
seconds=${1:-30}
lock=${2:-15}
backlog=${3:-5000}
count=1000000
bench_setup
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT

cp "$(history_store "$count")" "$work/adms.db"
sqlite3 "$work/adms.db" "UPDATE last_syncs SET last_sync_timestamp = $(date +%s)"
start_velto "$work"
wait_idle
status=0
sim() {  # sim PREFIX TERMINALS DURATION [OPTIONS...]: every acknowledged punch verified
  local prefix=$1 n=$2 duration=$3
  shift 3
  TZ=UTC "$BUILD/velto-sim" --terminals "$n" --duration "$duration" --prefix "$prefix" \
    --poll-interval 10 --timeout 10 --verify --quiet "$@" >"$work/$prefix.txt" || status=1
}

sim BEFORE- 100 "$seconds"
# The storm's terminals run through the lock, the 30 s after it and the second measurement.
sim SIM- 200 $((10 + lock + 30 + seconds)) --backlog "$backlog" &
storm_pid=$!
sleep 10
# Another program holds the lock (it waits up to 5 s to get it).
(printf '.timeout 5000\nBEGIN EXCLUSIVE;\nSELECT count(*) FROM last_syncs;\n'; sleep "$lock"
 printf 'COMMIT;\n') | sqlite3 "$work/adms.db" >/dev/null
sleep 30
sim AFTER- 100 "$seconds"
wait "$storm_pid" || status=1
stored=$(sqlite3 "$work/adms.db" "SELECT COUNT(*) FROM records")
alive=yes
kill -0 "$VELTO_PID" 2>/dev/null || { alive=no; status=1; }
stop_velto

echo "lock storm: $count stored punches, 200 terminals holding $backlog punches each," \
  "lock held $lock s; new terminals measured $seconds s before and 30 s after the release;" \
  "machine load $(cut -d' ' -f1-3 /proc/loadavg)"
route_ratios "$work/BEFORE-.txt" "$work/AFTER-.txt" before after
for phase in BEFORE- SIM- AFTER-; do
  printf '  %-8s %s | %s\n' "$phase" "$(grep '^errors:' "$work/$phase.txt")" \
    "$(grep -i 'verif' "$work/$phase.txt" | head -1)"
done
echo "  the 200 terminals:"
sed -n '/^route/,/^records/p' "$work/SIM-.txt" | sed 's/^/    /'
echo "  $(grep '^punches:' "$work/SIM-.txt")"
echo "  full-history queries sent to the 200: $(grep -c '^.*\[SIM-[0-9]*\] This is the first time this device synced' "$work/velto.log" || true);" \
  "records stored: $stored; velto alive: $alive"
exit "$status"
