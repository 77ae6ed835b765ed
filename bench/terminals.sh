#!/usr/bin/env bash
# Request cost against the number of terminals. Three stores: 10, 1,000 and 100,000 terminals,
# each with a last_syncs row (a day ahead, so that every poll is answered "OK") and 10 punches
# of one day in records. For each store, one wrk connection (requests one after another) runs
# 5 s of each kind: a poll, a handshake, a push of one new punch, and the download of the
# terminal's day, terminals rotating. Reported: median latency per kind and store, the ratio of
# each store's median to the 10-terminal store's of the same run (the anchor), and velto's
# resident memory after start-up per terminal beyond the first 10. Medians over RUNS runs.
# Usage: bench/terminals.sh [RUNS]
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
bench_setup wrk
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT
counts=(10 1000 100000)
day=1704067200  # 2024-01-01 UTC: the punches' day

make_terminals() {
  local file=$1 n=$2
  [ -f "$file" ] && return 0
  sqlite3 "$file.tmp" <<SQL
${STORE_SCHEMA_SQL}
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $((n - 1)))
INSERT INTO last_syncs SELECT printf('T%06d', i), $(( $(date +%s) + 86400 * 30 )) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $((n * 10 - 1)))
INSERT INTO records (created_at, updated_at, deleted_at, serial_number, record_employee_number,
                     record_date, record_time, record_unix_time)
SELECT strftime('%Y-%m-%d %H:%M:%S+00:00', u, 'unixepoch'), strftime('%Y-%m-%d %H:%M:%S+00:00', u, 'unixepoch'),
       NULL, sn, emp, date(u, 'unixepoch'), time(u, 'unixepoch'), u
FROM (SELECT printf('T%06d', i % $n) AS sn, CAST(1 + i / $n AS TEXT) AS emp,
             $day + 3600 * (i / $n) AS u FROM n);
SQL
  mv "$file.tmp" "$file"
}

# The wrk scripts: terminals rotate over the store's N; pushes carry a new punch each time.
write_scripts() {
  local n=$1
  cat >"$work/poll.lua" <<LUA
local i = 0
request = function() i = i + 1; return wrk.format("GET", string.format("/iclock/getrequest?SN=T%06d", i % $n)) end
LUA
  cat >"$work/handshake.lua" <<LUA
local i = 0
request = function() i = i + 1; return wrk.format("GET", string.format("/iclock/cdata?SN=T%06d&options=all", i % $n)) end
LUA
  cat >"$work/download.lua" <<LUA
local i = 0
request = function() i = i + 1; return wrk.format("GET", string.format("/records?sn=T%06d&from=$day&to=$((day + 86399))", i % $n)) end
LUA
  cat >"$work/push.lua" <<LUA
local i = 0
request = function()
  i = i + 1
  local t = $((day + 86400 * 2)) + i
  local body = string.format("7\t%s\t0\t1\n", os.date("!%Y-%m-%d %H:%M:%S", t))
  return wrk.format("POST", string.format("/iclock/cdata?SN=T%06d&table=ATTLOG", i % $n), nil, body)
end
LUA
}

# latency_us KIND: median latency of 5 s of one kind, in µs.
latency_us() {
  local out
  out=$(wrk -t1 -c1 -d5s --latency -s "$work/$1.lua" "http://127.0.0.1:$VELTO_PORT")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "wrk reported errors ($1):" >&2; echo "$out" >&2; fi
  awk '/^ +50%/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); print v } else if (v ~ /ms$/) { sub(/ms$/, "", v); print v * 1000 } else { sub(/s$/, "", v); print v * 1e6 } }' <<<"$out"
}

kinds=(poll handshake push download)
declare -A lat rss
for n in "${counts[@]}"; do make_terminals "$BUILD/bench-terminals-$n.db" "$n"; done
for run in $(seq 1 "$runs"); do
  for n in "${counts[@]}"; do
    rm -f "$work/adms.db"
    cp "$BUILD/bench-terminals-$n.db" "$work/adms.db"
    write_scripts "$n"
    start_velto "$work"
    curl -s -o /dev/null "http://127.0.0.1:$VELTO_PORT/iclock/getrequest?SN=T000000"  # asks for the start-up pass
    wait_idle
    reply=$(curl -s "http://127.0.0.1:$VELTO_PORT/iclock/getrequest?SN=T000001")
    [ "$reply" = OK ] || { echo "a known terminal's poll was answered: $reply" >&2; exit 1; }
    rss[$run,$n]=$(rss_kib "$VELTO_PID")
    for k in "${kinds[@]}"; do lat[$run,$n,$k]=$(latency_us "$k"); done
    stop_velto
    echo "run $run, $n terminals: $(for k in "${kinds[@]}"; do printf '%s %s µs  ' "$k" "${lat[$run,$n,$k]}"; done)resident $(( ${rss[$run,$n]} / 1024 )) MiB" >&2
  done
done

for k in "${kinds[@]}"; do
  for n in "${counts[@]}"; do
    vals=() ratios=()
    for run in $(seq 1 "$runs"); do
      vals+=("${lat[$run,$n,$k]}")
      ratios+=("$(ratio "${lat[$run,$n,$k]}" "${lat[$run,10,$k]}")")
    done
    echo "$k, $n terminals: median $(median "${vals[@]}") µs, ratio to 10 terminals $(median "${ratios[@]}") ($runs runs)"
  done
done
per=()
for run in $(seq 1 "$runs"); do
  per+=("$(awk -v a="${rss[$run,100000]}" -v b="${rss[$run,10]}" 'BEGIN { printf "%.0f", (a - b) * 1024 / (100000 - 10) }')")
done
echo "resident memory per terminal beyond 10 (100,000 terminals, 10 punches each): median $(median "${per[@]}") bytes"
