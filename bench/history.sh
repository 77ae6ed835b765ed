# A store that looks like years of real use, for the growth and storm benchmarks. Source it after
# lib.sh.
#
# 200 terminals SIM-0001..SIM-0200 (the simulator's serial numbers for --terminals 200), 16
# employees each, 4 punches per employee per day (around 07:30, 12:00, 13:00 and 17:00; the
# day's punches shifted by up to 10 minutes from day to day), from 2024-10-01 UTC on: 12,800
# punches a day, so 10,000,000 punches cover about 2 years and 2 months. Ids, punch times and
# created_at rise together; created_at is velto's own text form (UTC, as velto writes it under
# TZ=UTC), 20 s after the punch, with milliseconds. One row in 5,003 is soft-deleted. last_syncs
# holds one row per terminal at the last punch.
HISTORY_VERSION=1   # bump when the generated rows change: cached stores are keyed by it
HISTORY_TERMINALS=200
HISTORY_PER_DAY=12800
HISTORY_START=1727740800   # 2024-10-01 00:00:00 UTC

# history_store COUNT: prints the path of a store of COUNT punches, generating it on first use
# (under the build directory, kept between runs).
history_store() {
  local count=$1 dir=$BUILD/history-v$HISTORY_VERSION
  local file=$dir/store-$count.db
  if [ ! -f "$file" ]; then
    mkdir -p "$dir"
    rm -f "$file.tmp"
    echo "generating $count stored punches into $file" >&2
    sqlite3 "$file.tmp" >/dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
CREATE TABLE \`records\` (\`id\` integer,\`created_at\` datetime,\`updated_at\` datetime,\`deleted_at\` datetime,\`serial_number\` text,\`record_employee_number\` text,\`record_date\` text,\`record_time\` text,\`record_unix_time\` integer,PRIMARY KEY (\`id\`));
CREATE TEMP VIEW stamped AS
  SELECT i, t, e, ms, ms + 20000 AS cms FROM (
    SELECT i, idx % 200 AS t, idx / 200 AS e,
           ($HISTORY_START + d * 86400 + (d * 97) % 600
             + CASE k WHEN 0 THEN 27000 WHEN 1 THEN 43200 WHEN 2 THEN 46800 ELSE 61200 END) * 1000
             + idx * 562 AS ms
    FROM (SELECT i, i / $HISTORY_PER_DAY AS d, (i % $HISTORY_PER_DAY) / 3200 AS k, i % 3200 AS idx
          FROM (WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $((count - 1)))
                SELECT i FROM n)));
CREATE TEMP VIEW texted AS
  SELECT i, t, e, ms / 1000 AS u,
         strftime('%Y-%m-%d %H:%M:%S', cms / 1000, 'unixepoch')
           || CASE WHEN cms % 1000 = 0 THEN '' ELSE '.' || rtrim(printf('%03d', cms % 1000), '0') END
           || '+00:00' AS created
  FROM stamped;
INSERT INTO records (id, created_at, updated_at, deleted_at, serial_number, record_employee_number,
                     record_date, record_time, record_unix_time)
SELECT i + 1, created, created,
       CASE WHEN i % 5003 = 4000 THEN strftime('%Y-%m-%d %H:%M:%S+00:00', u + 86400, 'unixepoch') END,
       printf('SIM-%04d', t + 1), printf('%d', 1000 + t * 16 + e),
       date(u, 'unixepoch'), time(u, 'unixepoch'), u
FROM texted;
CREATE INDEX \`idx_records_deleted_at\` ON \`records\`(\`deleted_at\`);
CREATE TABLE \`last_syncs\` (\`serial_number\` text,\`last_sync_timestamp\` integer);
WITH RECURSIVE n(t) AS (SELECT 1 UNION ALL SELECT t + 1 FROM n WHERE t < $HISTORY_TERMINALS)
INSERT INTO last_syncs SELECT printf('SIM-%04d', t), (SELECT max(record_unix_time) FROM records) FROM n;
SQL
    mv "$file.tmp" "$file"
  fi
  echo "$file"
}

# history_end COUNT: the unix time of the last punch of a store of COUNT punches.
history_end() {
  sqlite3 "$(history_store "$1")" "SELECT max(record_unix_time) FROM records"
}
