#!/usr/bin/env bash
# Giving an archive's space back: on the store of bench/archive_live.sh (10,000,000 punches)
# once the 2,500,000 oldest are archived, what stopping velto for `VACUUM` costs the
# terminals: the time from velto's stop until a handshake is answered again (velto started
# and its first pass over the store done), against the same stop and start without VACUUM
# (the anchor), medians of RUNS; and the file's size before and after.
# Usage: bench/reclaim.sh [RUNS]   (default 3)
# Run it in a network namespace of its own (it uses port 8081):
#   unshare -n sh -c 'ip link set lo up; exec bench/reclaim.sh'
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
bench_setup
work=$(mktemp -d)
trap 'stop_velto; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
store=$BUILD/bench-store-10m-past.db
t0=1704067200
generate_store "$store" 10000000 \
  "CASE WHEN i < 1000000 THEN 'SIM0000' ELSE printf('SIM%04d', 1 + (i - 1000000) % 19) END" \
  "CAST(1 + (i * 7919) % 500 AS TEXT)" "$t0 + i * 9"

# down_ms [vacuum]: milliseconds from velto's stop to the first handshake answered after it.
down_ms() {
  local a b
  stop_velto
  a=$(date +%s%N)
  [ "${1:-}" = vacuum ] && sqlite3 "$work/adms.db" VACUUM
  start_velto "$work" >/dev/null
  curl -s -o /dev/null "http://127.0.0.1:$VELTO_PORT/iclock/cdata?SN=RECLAIM&options=all"
  b=$(date +%s%N)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.0f", (b - a) / 1e6 }'
}

plain=() vacuum=()
for _ in $(seq 1 "$runs"); do
  cp "$store" "$work/adms.db"
  "$BUILD/velto-admin" archive --quiet --db "$work/adms.db" --before $((t0 + 2500000 * 9)) \
    --into "$work/archive.db" --share 100 --min-pause 0 >/dev/null
  rm -f "$work/archive.db" "$work/adms.db.archived"
  size_before=$(stat -c %s "$work/adms.db")
  start_velto "$work"
  wait_idle
  plain+=("$(down_ms)")
  wait_idle
  vacuum+=("$(down_ms vacuum)")
  size_after=$(stat -c %s "$work/adms.db")
  stop_velto
done
p=$(median "${plain[@]}") v=$(median "${vacuum[@]}")
echo "reclaim after archiving 2,500,000 of 10,000,000 punches: machine load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  stop to first handshake, plain restart: $p ms (runs: ${plain[*]})"
echo "  stop to first handshake, with VACUUM:   $v ms (runs: ${vacuum[*]}); ratio $(ratio "$v" "$p")"
echo "  adms.db: $size_before bytes before, $size_after after ($(ratio "$size_after" "$size_before"))"
