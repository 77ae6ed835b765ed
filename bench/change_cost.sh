#!/usr/bin/env bash
# What one small change by another program costs velto on a large store: on a fresh copy of
# the history store of PUNCHES punches (bench/history.sh), once velto has finished its
# start-up pass and its first reading of the pages, another program (sqlite3) makes one
# change of each kind in turn; right after each, a download of one terminal's day is timed,
# which waits until velto has taken the change in (a download waits for the catch-up, or for
# the whole pass when the change needs one). The anchor, in the same run: the same download
# with no change before it (median of 5). Last comes a schema change, which needs the whole
# pass. Prints each kind's time and its ratio to the anchor, and velto's start-up time.
# Usage: bench/change_cost.sh [PUNCHES]   (default 100000000; the store is generated once
# into the build directory, about 11 GB at 100M)
# Run it in a network namespace of its own (it uses port 8081):
#   unshare -n sh -c 'ip link set lo up; exec bench/change_cost.sh'
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/history.sh"
count=${1:-100000000}
bench_setup
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT
store=$(history_store "$count")
cp "$store" "$work/adms.db"
day="http://127.0.0.1:$VELTO_PORT/records?sn=SIM-0007&from=1727740800&to=1727827199"

t0=$(date +%s%N)
start_velto "$work"
# The first download waits for the start-up pass.
curl -s -o /dev/null "$day"
t1=$(date +%s%N)
wait_idle
t2=$(date +%s%N)
echo "change cost: $count stored punches; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v a="$t0" -v b="$t1" -v c="$t2" \
  'BEGIN { printf "  start-up pass %.1f s, then the first reading of the pages %.1f s\n", (b - a) / 1e9, (c - b) / 1e9 }'
anchors=()
for _ in 1 2 3 4 5; do anchors+=("$(elapsed_ms curl -s "$day")"); done
anchor=$(median "${anchors[@]}")
echo "  a download of one terminal's day, no change before it: $anchor ms (the anchor)"
id=$(( count / 2 - (count / 2) % 3200 + 150 ))  # rows of SIM-0151, SIM-0152, SIM-0153: terminals not downloaded
changes=(
  "soft delete|UPDATE records SET deleted_at = '2030-01-01 00:00:00+00:00' WHERE id = $id"
  "restore|UPDATE records SET deleted_at = NULL WHERE id = $id"
  "delete|DELETE FROM records WHERE id = $((id + 1))"
  "insert|INSERT INTO records (created_at, serial_number, record_employee_number, record_unix_time) VALUES ('2024-10-01 08:00:00+00:00', 'SIM-0150', '4242', 1727769600)"
  "last_syncs edit|UPDATE last_syncs SET last_sync_timestamp = last_sync_timestamp + 1 WHERE serial_number = 'SIM-0199'"
  "update of a serial|UPDATE records SET serial_number = 'SIM-0153' WHERE id = $((id + 2))"
  "schema change (whole pass)|ALTER TABLE records ADD COLUMN note text"
)
for entry in "${changes[@]}"; do
  name=${entry%%|*} sql=${entry#*|}
  sqlite3 -cmd ".timeout 5000" "$work/adms.db" "$sql"
  ms=$(elapsed_ms curl -s "$day")
  printf '  %-28s %10s ms %9sx\n' "$name" "$ms" "$(ratio "$ms" "$anchor")"
  wait_idle
done
