# Shared helpers of the benchmark scripts: building, a generated store, a velto process per
# run, and medians. Source it; it sets ROOT and BUILD.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${VELTO_BUILD_DIR:-$ROOT/build}
VELTO_PID=
VELTO_PORT=8081
NGINX_PORT=18081
NGINX_PID=
# The file's schema exactly as velto creates it, for the generated stores.
STORE_SCHEMA_SQL='CREATE TABLE `records` (`id` integer,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`serial_number` text,`record_employee_number` text,`record_date` text,`record_time` text,`record_unix_time` integer,PRIMARY KEY (`id`));
CREATE INDEX `idx_records_deleted_at` ON `records`(`deleted_at`);
CREATE TABLE `last_syncs` (`serial_number` text,`last_sync_timestamp` integer);'

bench_setup() {
  "$ROOT/scripts/setup.sh" "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "$ROOT/scripts/need.sh" sqlite3 curl "$@"
}

# generate_store FILE COUNT SERIAL EMPLOYEE TIME: COUNT records, the i-th (from 0) with the
# serial number, employee number and unix time that the SQL expressions over i give; created_at
# and updated_at are the punch time in velto's text form. Built once, reused.
generate_store() {
  local file=$1 count=$2 serial=$3 employee=$4 time=$5
  [ -f "$file" ] && return 0
  sqlite3 "$file.tmp" <<SQL
${STORE_SCHEMA_SQL}
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $((count - 1)))
INSERT INTO records (created_at, updated_at, deleted_at, serial_number, record_employee_number,
                     record_date, record_time, record_unix_time)
SELECT strftime('%Y-%m-%d %H:%M:%S+00:00', u, 'unixepoch'), strftime('%Y-%m-%d %H:%M:%S+00:00', u, 'unixepoch'),
       NULL, sn, emp, date(u, 'unixepoch'), time(u, 'unixepoch'), u
FROM (SELECT $serial AS sn, $employee AS emp, $time AS u FROM n);
SQL
  mv "$file.tmp" "$file"
}

# make_store FILE [COUNT]: COUNT (default 1,000,000) records of 20 terminals. SIM0000 holds a tenth
# of them, SIM0001..SIM0019 share the rest; punches are 90 s apart from 2023-01-01 (about three
# years for a million).
make_store() {
  local count=${2:-1000000}
  generate_store "$1" "$count" \
    "CASE WHEN i < $((count / 10)) THEN 'SIM0000' ELSE printf('SIM%04d', 1 + (i - $((count / 10))) % 19) END" \
    "CAST(1 + (i * 7919) % 500 AS TEXT)" "1672531200 + i * 90"
}

# punches FROM COUNT: ATTLOG upload lines of employees 1..500, 60 s apart from unix time FROM, as
# UTC wall-clock texts (start_velto runs velto with TZ=UTC).
punches() {
  sqlite3 :memory: "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $2 - 1)
    SELECT printf('%d%s%s%s1%s0', 1 + i % 500, char(9), datetime($1 + i * 60, 'unixepoch'), char(9), char(9)) FROM n;"
}

# cpu_ticks PID: the process's CPU time so far (utime + stime), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# known_terminals_store FILE: 100 known terminals SIM0000..SIM0099 with a last-sync row a day
# ahead, so that every poll of a run is answered "OK" (a poll gets a command only 120 s after the
# stored time).
known_terminals_store() {
  sqlite3 "$1" <<SQL
CREATE TABLE \`last_syncs\` (\`serial_number\` text,\`last_sync_timestamp\` integer);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO last_syncs SELECT printf('SIM%04d', i), $(( $(date +%s) + 86400 )) FROM n;
SQL
}

# known_terminals_polls FILE: a wrk script polling those terminals in turn.
known_terminals_polls() {
  cat >"$1" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", string.format("/iclock/getrequest?SN=SIM%04d", n % 100))
end
LUA
}

# start_velto DIR: runs velto in DIR (log to DIR/velto.log) and waits for its port. VELTO_BIN
# names another binary to run (say, an earlier build to compare with).
start_velto() {
  local dir=$1
  (cd "$dir" && TZ=UTC exec "${VELTO_BIN:-$BUILD/velto}" >"$dir/console.log" 2>"$dir/velto.log") &
  VELTO_PID=$!
  for _ in $(seq 1 500); do
    if curl -s -o /dev/null "http://127.0.0.1:$VELTO_PORT/iclock/devicecmd"; then return 0; fi
    sleep 0.02
  done
  echo "velto did not start" >&2
  return 1
}

# wait_idle: waits (at most 120 s) until velto's CPU time stops growing, so that its start-up
# pass over the store (the index of live records) is done before anything is timed.
wait_idle() {
  local prev=-1 now
  for _ in $(seq 1 240); do
    now=$(awk '{ print $14 + $15 }' "/proc/$VELTO_PID/stat")
    [ "$now" = "$prev" ] && return 0
    prev=$now
    sleep 0.5
  done
}

# start_nginx DIR: one worker in the foreground, everything it writes kept in DIR.
start_nginx() {
  local dir=$1
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "OK"; }
  }
}
CONF
  nginx -p "$dir" -e "$dir/nginx-error.log" -c "$dir/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 1 500); do
    if curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/"; then return 0; fi
    sleep 0.02
  done
  echo "nginx did not start" >&2
  return 1
}
stop_nginx() { [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=; }
# The pid of nginx's one worker process.
nginx_worker() { cat "/proc/$NGINX_PID/task/$NGINX_PID/children" | awk '{ print $1 }'; }

stop_velto() {
  [ -n "$VELTO_PID" ] && kill "$VELTO_PID" 2>/dev/null && wait "$VELTO_PID" 2>/dev/null || true
  VELTO_PID=
}

# elapsed_ms COMMAND...: runs it and prints its wall time in milliseconds (3 decimals).
elapsed_ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'
}

# median of the numbers given as arguments
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# route_ratios ANCHOR RUN A B: the terminals' p50 and p99 per route from two velto-sim summaries
# (columns headed A for the anchor, B for the run), the ratios run/anchor and the run's errors.
route_ratios() {
  local anchor=$1 run=$2 a w
  printf '  %-10s %10s %10s %10s %10s %8s %8s %7s
' route "p50-$3" "p99-$3" "p50-$4" "p99-$4" \
    p50-x p99-x errors
  for route in handshake poll poll-cmd poll-ok push cmd-upload; do
    a=$(awk -v r="$route" '$1 == r && NF == 7 { print $4, $6 }' "$anchor")
    w=$(awk -v r="$route" '$1 == r && NF == 7 { print $4, $6, $3 }' "$run")
    [ -z "$a" ] || [ -z "$w" ] && continue
    set -- $a $w
    printf '  %-10s %10s %10s %10s %10s %8s %8s %7s\n' "$route" "$1" "$2" "$3" "$4" \
      "$(ratio "$3" "$1")" "$(ratio "$4" "$2")" "$5"
  done
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
