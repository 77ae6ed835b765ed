#!/usr/bin/env bash
# Download cost at scale. From a store of 1,000,000 records, velto serves the 100,000 records of
# one terminal on /records; the anchor is the sqlite3 shell writing the same rows as JSON
# (-json) from the same file, with the same query plan as velto's (a table walk, NOT INDEXED).
# Also reports how much velto's resident memory grows meanwhile (after its start-up pass).
# Usage: bench/records.sh [RUNS]
source "$(dirname "$0")/lib.sh"
runs=${1:-5}
bench_setup
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT
base=$BUILD/bench-store.db
make_store "$base"
cp "$base" "$work/adms.db"

sn=SIM0000
query="SELECT * FROM records NOT INDEXED WHERE serial_number = '$sn' AND record_unix_time >= 0 AND record_unix_time <= 9999999999 AND deleted_at IS NULL ORDER BY record_unix_time ASC"
target="http://127.0.0.1:$VELTO_PORT/records?sn=$sn&from=0&to=9999999999"
download() { curl -s -o /dev/null "$target"; }  # timed: the reply goes nowhere, as sqlite3's does

ratios=() ours=() theirs=() growth=()
for run in $(seq 1 "$runs"); do
  start_velto "$work"
  wait_idle
  echo 5 >"/proc/$VELTO_PID/clear_refs"  # the peak so far (the start-up pass) is not the download's
  before=$(rss_kib "$VELTO_PID")
  a=$(elapsed_ms download)
  peak=$(hwm_kib "$VELTO_PID")
  curl -s -o "$work/reply.json" "$target"  # untimed: the reply checked below
  stop_velto
  count=$(grep -o '"ID":' "$work/reply.json" | wc -l)
  [ "$count" = 100000 ] || { echo "the reply held $count records, not 100000" >&2; exit 1; }
  b=$(elapsed_ms sqlite3 -json "$work/adms.db" "$query")
  ours+=("$a") theirs+=("$b") ratios+=("$(ratio "$a" "$b")") growth+=($(( (peak - before) / 1024 )))
  echo "run $run: velto ${a} ms, sqlite3 -json ${b} ms, resident memory +$(( (peak - before) / 1024 )) MiB" >&2
done
echo "100,000-record download / sqlite3 -json: median ratio $(median "${ratios[@]}") (velto $(median "${ours[@]}") ms, sqlite3 $(median "${theirs[@]}") ms, $runs runs)"
echo "velto resident memory growth during the download: median $(median "${growth[@]}") MiB"
