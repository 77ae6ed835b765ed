#!/usr/bin/env bash
# Upload cost at scale. Into a store of 1,000,000 records of 20 terminals, velto takes a
# 10,000-line upload of one terminal; the anchor is the sqlite3 shell doing the floor of that
# work on the same file: one range scan of the terminal's records and 10,000 inserts in one
# transaction. Then a 1-line upload against the scan alone. Each run uses a fresh copy of the
# store; the figures are medians of the per-run ratios. The anchor's scan walks the table
# (NOT INDEXED), the fastest way to read one terminal's records under this schema.
# Usage: bench/upload.sh [RUNS]
source "$(dirname "$0")/lib.sh"
runs=${1:-5}
bench_setup
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT
base=$BUILD/bench-store.db
make_store "$base"

sn=SIM0007
first=1762531200   # punches after everything stored for the terminal
punches "$first" 10000 >"$work/body10k"
punches $((first + 10000 * 60)) 1 >"$work/body1"
last=$((first + 9999 * 60))
{
  echo "BEGIN IMMEDIATE;"
  echo "SELECT record_employee_number, record_unix_time FROM records NOT INDEXED WHERE serial_number = '$sn' AND record_unix_time >= $first AND record_unix_time <= $last AND deleted_at IS NULL;"
  awk -F'\t' -v sn="$sn" -v f="$first" '{ split($2, dt, " ");
    printf "INSERT INTO `records` (`created_at`,`updated_at`,`deleted_at`,`serial_number`,`record_employee_number`,`record_date`,`record_time`,`record_unix_time`) VALUES (\"2026-01-01 00:00:00+00:00\",\"2026-01-01 00:00:00+00:00\",NULL,\"%s\",\"%s\",\"%s\",\"%s\",%d);\n", sn, $1, dt[1], dt[2], f + (NR - 1) * 60 }' "$work/body10k"
  echo "COMMIT;"
} >"$work/floor.sql"
scan="SELECT record_employee_number, record_unix_time FROM records NOT INDEXED WHERE serial_number = '$sn' AND record_unix_time >= $first AND record_unix_time <= $first AND deleted_at IS NULL;"

upload() {  # upload BODYFILE: one POST, checks that it was acknowledged
  local reply
  reply=$(curl -s --data-binary @"$1" "http://127.0.0.1:$VELTO_PORT/iclock/cdata?SN=$sn&table=ATTLOG")
  [ "${reply%%:*}" = OK ] || { echo "upload answered: $reply" >&2; return 1; }
}

big=() small=() big_ratio=() small_ratio=() floor=() scan_only=()
for run in $(seq 1 "$runs"); do
  cp "$base" "$work/adms.db"
  start_velto "$work"
  wait_idle
  a=$(elapsed_ms upload "$work/body10k")
  b=$(elapsed_ms upload "$work/body1")   # a real-time push of one new punch
  stop_velto
  [ "$(sqlite3 "$work/adms.db" "SELECT count(*) FROM records WHERE serial_number='$sn' AND record_unix_time >= $first")" = 10001 ] \
    || { echo "the upload did not store 10001 punches" >&2; exit 1; }
  cp "$base" "$work/floor.db"
  f=$(elapsed_ms sqlite3 "$work/floor.db" ".read $work/floor.sql")
  s=$(elapsed_ms sqlite3 "$work/floor.db" "$scan")
  big+=("$a") small+=("$b") floor+=("$f") scan_only+=("$s")
  big_ratio+=("$(ratio "$a" "$f")") small_ratio+=("$(ratio "$b" "$s")")
  echo "run $run: 10k upload ${a} ms, sqlite3 floor ${f} ms; 1-line upload ${b} ms, scan ${s} ms" >&2
done
echo "10,000-line upload / sqlite3 floor (scan + 10,000 inserts, one transaction): median ratio $(median "${big_ratio[@]}") (velto $(median "${big[@]}") ms, sqlite3 $(median "${floor[@]}") ms, $runs runs)"
echo "1-line upload / one range scan: median ratio $(median "${small_ratio[@]}") (velto $(median "${small[@]}") ms, sqlite3 $(median "${scan_only[@]}") ms)"
