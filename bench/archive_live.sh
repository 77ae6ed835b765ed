#!/usr/bin/env bash
# An archive while velto serves: on a store of 10,000,000 punches (bench-store-10m-past.db:
# 20 terminals as in make_store, 9 s apart from 2024-01-01, so that all lie in the past, where
# an archive may take them), TERMINALS simulated terminals run for SECONDS alone,
# then the same terminals again while `velto-admin archive` moves the ROWS oldest punches out
# (it starts 5 s into the run). Both runs on the same velto, in the same run of the script.
# Prints per route p50/p99 alone and during the archive and their ratios, errors, the
# verification of every acknowledged punch, the archive's punches per minute and whether
# every punch is in exactly one of the two files. With CPUS set (say 0,1) velto runs on those
# cores and the terminals and the archive on the others. Exits non-zero on an error, a punch
# not stored once, or an archive that did not finish within the terminals' run.
# Usage: bench/archive_live.sh [TERMINALS] [ROWS] [SECONDS] [CPUS]   (100, 2500000, 120, all)
# ARCHIVE_ARGS adds options to velto-admin archive (say --batch 20000); ALONE_SECONDS sets
# the run alone apart (default SECONDS: the run during the archive must cover it, however
# long the archive's pauses make it).
# Run it in a network namespace of its own (it uses port 8081):
#   unshare -n sh -c 'ip link set lo up; exec bench/archive_live.sh'
source "$(dirname "$0")/lib.sh"
terminals=${1:-100}
rows=${2:-2500000}
seconds=${3:-120}
cpus=${4:-all}
bench_setup
work=$(mktemp -d)
# KEEP=1 leaves the work directory (velto's logs, both files) for a look afterwards.
trap 'stop_velto; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
store=$BUILD/bench-store-10m-past.db
t0=1704067200
generate_store "$store" 10000000 \
  "CASE WHEN i < 1000000 THEN 'SIM0000' ELSE printf('SIM%04d', 1 + (i - 1000000) % 19) END" \
  "CAST(1 + (i * 7919) % 500 AS TEXT)" "$t0 + i * 9"
cp "$store" "$work/adms.db"
sync  # else the first commit's sync writes the whole fresh copy
before=$((t0 + rows * 9))

others=()
if [ "$cpus" != all ]; then
  printf '#!/bin/sh\nexec taskset -c %s %s\n' "$cpus" "$BUILD/velto" >"$work/velto-pinned"
  chmod +x "$work/velto-pinned"
  export VELTO_BIN=$work/velto-pinned
  last=$(($(nproc) - 1))
  # Every core but velto's.
  rest=$(python3 -c "import sys; used={int(c) for c in sys.argv[1].split(',')}; print(','.join(str(c) for c in range($last + 1) if c not in used))" "$cpus")
  others=(taskset -c "$rest")
fi
start_velto "$work"
wait_idle
status=0
sim() {  # sim PREFIX SECONDS: the terminals, every acknowledged punch verified
  TZ=UTC "${others[@]}" "$BUILD/velto-sim" --terminals "$terminals" --duration "$2" \
    --prefix "$1" --timeout 10 --verify --quiet --save "$work/$1.punches" >"$work/$1.txt" || status=1
}

sim ALONE- "${ALONE_SECONDS:-$seconds}"
sim DURING- "$seconds" &
sim_pid=$!
sleep 5
a0=$(date +%s%N)
"${others[@]}" "$BUILD/velto-admin" archive --quiet --db "$work/adms.db" --before "$before" \
  --into "$work/archive.db" ${ARCHIVE_ARGS:-} >"$work/archive.txt" 2>"$work/archive.err" || status=1
a1=$(date +%s%N)
[ -s "$work/archive.err" ] && sed 's/^/archive: /' "$work/archive.err"
archive_within=$(kill -0 "$sim_pid" 2>/dev/null && echo yes || echo no)
wait "$sim_pid"
[ "$archive_within" = yes ] || status=1

acked=$(cat "$work"/*.punches | awk -F'\t' '$4 == "acked"' | wc -l)
in_store=$(sqlite3 "$work/adms.db" "SELECT count(*) FROM records")
in_archive=$(sqlite3 "$work/archive.db" "SELECT count(*) FROM records")
old_left=$(sqlite3 "$work/adms.db" "SELECT count(*) FROM records WHERE record_unix_time < $before")
once=yes
[ $((in_store + in_archive)) -eq $((10000000 + acked)) ] && [ "$in_archive" -eq "$rows" ] &&
  [ "$old_left" -eq 0 ] || { once=no; status=1; }
archive_s=$(awk -v a="$a0" -v b="$a1" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')

echo "archive while serving: $terminals terminals, ${ALONE_SECONDS:-$seconds} s alone and $seconds s during, velto on cores $cpus;" \
  "archive of $rows of 10,000,000 punches ${ARCHIVE_ARGS:-}; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
route_ratios "$work/ALONE-.txt" "$work/DURING-.txt" alone during
for phase in ALONE- DURING-; do
  printf '  %-7s %s | %s\n' "$phase" "$(grep '^errors:' "$work/$phase.txt")" \
    "$(grep -i 'verif' "$work/$phase.txt" | head -1)"
done
echo "  archive: $(cat "$work/archive.txt") in $archive_s s:" \
  "$(awk -v n="$rows" -v s="$archive_s" 'BEGIN { printf "%.0f", n / s * 60 }') punches per minute;" \
  "finished within the terminals' run: $archive_within"
echo "  every punch once: $once (store $in_store + archive $in_archive = 10,000,000 + $acked acknowledged)"
echo "  velto's log: $(grep -c 'Could not store' "$work/velto.log") 'Could not store'," \
  "$(grep -c 'SLOW SQL' "$work/console.log") SLOW SQL"
# The slow statements by their text's start (colour codes left out), most frequent first.
grep 'SLOW SQL' "$work/console.log" | sed 's/\x1b\[[0-9;]*m//g; s/.*\] //' | cut -c1-60 |
  sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
exit "$status"
