#!/usr/bin/env bash
# velto-admin against the sqlite3 shell on a store of 10,000,000 punches (20 terminals), each
# figure a ratio to its anchor measured in the same run, medians of RUNS:
# - terminals: `velto-admin terminals` against sqlite3's one grouped pass over records;
# - export: `velto-admin export` against `sqlite3 -csv` writing the same rows in the same order,
#   for 10,000 and for 10,000,000 rows, with both programs' peak resident memory;
# - archive: moving the 20,000 oldest punches (one default batch: the time velto's writes wait)
#   and the 100,000 oldest (five batches) against sqlite3 deleting the same rows in one
#   transaction, on fresh copies of the store.
# Usage: bench/admin.sh [RUNS [PARTS...]]   (PARTS: terminals export archive; default all)
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
shift || true
parts=" ${*:-terminals export archive} "
bench_setup time
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store=$BUILD/bench-store-10m.db
make_store "$store" 10000000
admin=$BUILD/velto-admin
t0=1672531200  # the first punch; punches are 90 s apart

# peak_kib COMMAND...: the command's peak resident memory in KiB (output discarded).
peak_kib() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1; }

grouped="SELECT serial_number, count(*) FROM records GROUP BY serial_number"
export_sql() {
  echo "SELECT serial_number, record_employee_number AS employee_number, record_unix_time AS unix_time,
    record_date || ' ' || record_time AS local_time FROM records NOT INDEXED WHERE deleted_at IS NULL
    AND record_unix_time >= $1 AND record_unix_time < $2 ORDER BY record_unix_time, id"
}

declare -A ours theirs
add() { ours[$1]+=" $2"; theirs[$1]+=" $3"; }
for run in $(seq 1 "$runs"); do
  if [[ $parts == *" terminals "* ]]; then
    a=$(elapsed_ms "$admin" terminals --db "$store" --format csv)
    b=$(elapsed_ms sqlite3 "$store" "$grouped")
    add terminals "$a" "$b"
  fi
  for rows in 10000 10000000; do
    [[ $parts == *" export "* ]] || continue
    to=$((t0 + rows * 90))
    a=$(elapsed_ms "$admin" export --db "$store" --from "$t0" --to "$to")
    b=$(elapsed_ms sqlite3 -csv -header "$store" "$(export_sql "$t0" "$to")")
    add "export-$rows" "$a" "$b"
    add "export-mem-$rows" "$(peak_kib "$admin" export --db "$store" --from "$t0" --to "$to")" \
      "$(peak_kib sqlite3 -csv -header "$store" "$(export_sql "$t0" "$to")")"
  done
  for rows in 20000 100000; do
    [[ $parts == *" archive "* ]] || continue
    cp "$store" "$work/a.db"
    cp "$store" "$work/b.db"
    sync  # else the first commit's sync writes the whole fresh copy
    rm -f "$work/archive.db"
    before=$((t0 + rows * 90))
    a=$(elapsed_ms "$admin" archive --db "$work/a.db" --before "$before" --into "$work/archive.db")
    b=$(elapsed_ms sqlite3 "$work/b.db" "DELETE FROM records WHERE record_unix_time < $before")
    add "archive-$rows" "$a" "$b"
    rm -f "$work/a.db" "$work/b.db"
  done
done

printf '%-22s %14s %14s %8s\n' figure velto-admin sqlite3 ratio
for k in terminals export-10000 export-10000000 export-mem-10000 export-mem-10000000 archive-20000 archive-100000; do
  [ -n "${ours[$k]:-}" ] || continue
  # shellcheck disable=SC2086
  o=$(median ${ours[$k]}) t=$(median ${theirs[$k]})
  unit=ms
  [[ $k == export-mem-* ]] && unit=KiB
  printf '%-22s %11s %s %11s %s %8s\n' "$k" "$o" "$unit" "$t" "$unit" "$(ratio "$o" "$t")"
done
