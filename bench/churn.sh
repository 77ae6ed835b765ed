#!/usr/bin/env bash
# Another program editing adms.db while terminals work. On a fresh copy of the 10,000,000-punch
# store of 200 terminals (bench/history.sh), once velto has finished its start-up pass, 100
# simulated terminals (SIM-0001..SIM-0100) handshake, poll and push for SECONDS; in the
# "changes" runs another program (sqlite3) makes one small change every 10 s, each kind in
# turn, on rows of terminals that are not simulated:
#   soft-delete     one punch gets a deleted_at
#   restore         that punch's deleted_at is cleared again
#   delete          one punch is deleted
#   insert          one forgotten punch is inserted
#   last-syncs      one terminal's last_syncs row is edited
#   update-serial   one punch is moved to another terminal (UPDATE of serial_number)
# and, when asked for with CHURN_KINDS (kinds separated by spaces, taken in turn instead):
#   add-column      a column is added to records (a schema change: velto reads the whole
#                   store again), to measure the terminals' latency during that pass
# The "alone" runs are the same without the other program, and are the anchor: rounds
# alternate alone/changes, and each figure is the median of RUNS rounds, printed with the
# ratio changes/alone. Also printed: how long each kind of change took the other program
# (median).
# Usage: bench/churn.sh [RUNS] [SECONDS] [PUNCHES]   (defaults 3, 60, 10000000)
#   CHURN_VERIFY=yes  also checks, after each run, that every acknowledged punch is stored
#                     exactly once (fetches every simulated terminal's whole history)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/history.sh"
runs=${1:-3}
seconds=${2:-60}
count=${3:-10000000}
terminals=100
bench_setup
work=$(mktemp -d)
trap 'stop_velto; [ -n "${changer:-}" ] && kill "$changer" 2>/dev/null; rm -rf "$work"' EXIT
kinds=(${CHURN_KINDS:-soft-delete restore delete insert last-syncs update-serial})

store=$(history_store "$count")
# A row of SIM-0150, a terminal the simulator does not play, at a different place of the
# store each round (ids i + 1 of the generated store belong to SIM-(i % 3200 % 200 + 1)); the
# next two ids are SIM-0151's and SIM-0152's.
target_id() { local base=$(( (count / 7) * $1 )); echo $(( base - base % 3200 + 150 )); }

# change KIND ROUND NTH: one change by another program (the NTH of its run); prints its wall
# time in ms.
change() {
  local kind=$1 round=$2 sql id
  id=$(target_id "$round")
  case $kind in
    soft-delete) sql="UPDATE records SET deleted_at = '2030-01-01 00:00:00+00:00' WHERE id = $id" ;;
    restore) sql="UPDATE records SET deleted_at = NULL WHERE id = $id" ;;
    delete) sql="DELETE FROM records WHERE id = $((id + 1))" ;;
    insert) sql="INSERT INTO records (created_at, updated_at, serial_number, record_employee_number,
                   record_date, record_time, record_unix_time)
                 VALUES ('2024-10-01 08:00:00+00:00', '2024-10-01 08:00:00+00:00', 'SIM-0150', '4242',
                   '2024-10-01', '08:00:00', 1727769600)" ;;
    last-syncs) sql="UPDATE last_syncs SET last_sync_timestamp = last_sync_timestamp + 1
                     WHERE serial_number = 'SIM-0199'" ;;
    update-serial) sql="UPDATE records SET serial_number = 'SIM-0151' WHERE id = $((id + 2))" ;;
    add-column) sql="ALTER TABLE records ADD COLUMN churn_$3 text" ;;
    *) echo "unknown kind of change: $kind" >&2; return 1 ;;
  esac
  elapsed_ms sqlite3 -cmd ".timeout 5000" "$work/adms.db" "$sql"
}

# changer ROUND: from 5 s on, one change every 10 s, the kinds in turn; writes
# "kind ms" lines to $work/changes.
changer_loop() {
  local i=0 t
  sleep 5
  while [ "$i" -lt $(( seconds / 10 )) ]; do
    t=$(change "${kinds[$((i % ${#kinds[@]}))]}" "$1" "$i")
    echo "${kinds[$((i % ${#kinds[@]}))]} $t" >>"$work/changes"
    i=$((i + 1))
    sleep 10
  done
}

# one_run MODE ROUND: prints "push_p90 push_p99 poll_p99" of the simulator's summary.
one_run() {
  local mode=$1 round=$2 verify=
  cp "$store" "$work/adms.db"
  rm -f "$work/adms.db-journal"
  start_velto "$work"
  wait_idle
  [ "${CHURN_VERIFY:-no}" = yes ] && verify=--verify
  changer=
  if [ "$mode" = changes ]; then
    changer_loop "$round" &
    changer=$!
  fi
  TZ=UTC "$BUILD/velto-sim" --terminals "$terminals" --duration "$seconds" --timeout 10 \
    $verify --quiet >"$work/summary-$mode-$round.txt" || echo "velto-sim: exit status $? ($mode, round $round)" >&2
  [ -n "$changer" ] && wait "$changer"
  changer=
  stop_velto
  awk '$1 == "push" && NF == 7 { push90 = $5; push99 = $6 } $1 == "poll" && NF == 7 { poll99 = $6 }
       /^verify:/ { print > "/dev/stderr" }
       END { print push90, push99, poll99 }' "$work/summary-$mode-$round.txt"
}

declare -A v
for round in $(seq 1 "$runs"); do
  for mode in alone changes; do
    read -r p90 p99 poll <<<"$(one_run "$mode" "$round")"
    v[$mode,push90]+=" $p90" v[$mode,push99]+=" $p99" v[$mode,poll99]+=" $poll"
    echo "round $round $mode: push p90 $p90 ms, push p99 $p99 ms, poll p99 $poll ms" >&2
  done
done

echo "churn: $terminals terminals, $seconds s, $count stored punches; medians of $runs rounds;" \
  "machine load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %12s %12s %10s\n' figure alone changes ratio
for f in push90 push99 poll99; do
  a=$(median ${v[alone,$f]}) c=$(median ${v[changes,$f]})
  printf '%-10s %9s ms %9s ms %9sx\n' "$f" "$a" "$c" "$(ratio "$c" "$a")"
done
echo "the other program's changes (median wall time of sqlite3, ms):"
for k in "${kinds[@]}"; do
  printf '  %-14s %s\n' "$k" "$(median $(awk -v k="$k" '$1 == k { print $2 }' "$work/changes"))"
done
