#!/usr/bin/env bash
# The operator's page in headless Chromium against velto-web: how long until it shows its
# figures, a sort of the terminals table, and a refresh (both reads and the redraw), on a store
# of 10,000 terminals against the same on 100 terminals (the anchor), medians of RUNS page loads.
# Each store holds PUNCHES punches spread over the terminals and the last two years, stored in
# the order of their times as terminals deliver them, the last day included. velto-web alone
# (no velto: the page only reads). Run in a network namespace of its own (port 8082):
#   unshare -n sh -c 'ip link set lo up; exec bench/page.sh [RUNS] [PUNCHES]'
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VELTO_BUILD_DIR:-$ROOT/build}
runs=${1:-5}
punches=${2:-10000000}
export TZ=UTC
"$ROOT/scripts/setup.sh" "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$ROOT/scripts/need.sh" chromium chromium-driver python3-selenium sqlite3

# store TERMINALS: a store of that many terminals, synced within the last 15 minutes, and
# $punches punches over two years up to now, made once and kept under the build directory.
store() {
  local db=$BUILD/page-bench/store-$1-$punches.db
  if [ ! -f "$db" ]; then
    mkdir -p "$BUILD/page-bench"
    sqlite3 "$db.tmp" <<SQL
CREATE TABLE \`records\` (\`id\` integer,\`created_at\` datetime,\`updated_at\` datetime,\`deleted_at\` datetime,\`serial_number\` text,\`record_employee_number\` text,\`record_date\` text,\`record_time\` text,\`record_unix_time\` integer,PRIMARY KEY (\`id\`));
CREATE INDEX \`idx_records_deleted_at\` ON \`records\`(\`deleted_at\`);
CREATE TABLE \`last_syncs\` (\`serial_number\` text,\`last_sync_timestamp\` integer);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
INSERT INTO last_syncs SELECT printf('T-%05d', i), strftime('%s', 'now') - i % 900 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $punches)
INSERT INTO records (created_at, serial_number, record_employee_number, record_date, record_time, record_unix_time)
  SELECT datetime(t, 'unixepoch') || '+00:00', printf('T-%05d', i % $1 + 1), i % 500,
         date(t, 'unixepoch'), time(t, 'unixepoch'), t
  FROM (SELECT i, strftime('%s', 'now') - ($punches - i) * (2 * 365 * 86400 / $punches) AS t FROM n);
SQL
    mv "$db.tmp" "$db"
  fi
  echo "$db"
}

anchor=$(store 100)
large=$(store 10000)
/usr/bin/python3 "$ROOT/bench/page_timing.py" --build "$BUILD" --root "$ROOT" --runs "$runs" \
  --anchor "$anchor" 100 --measured "$large" 10000
