#!/usr/bin/env bash
# Moves a terminal, with every punch stored for it, from one velto instance to another while
# both run: copies its rows, checks the copy, pins it to the new instance in nginx's terminal
# map and reloads nginx, copies what arrived meanwhile, and only then removes from the old
# adms.db the rows that the new one holds. Nothing is removed that was not found copied.
#
# usage: tools/shards/move-terminal.sh [options] SERIAL FROM_DB TO_DB TO_UPSTREAM
#   FROM_DB, TO_DB   the adms.db files of the two instances (reachable from this host)
#   TO_UPSTREAM      the nginx upstream of the new instance, as in velto/upstreams.conf
# options:
#   --map FILE       nginx's terminal map (default /etc/nginx/velto/terminals.map)
#   --nginx CMD      how to run nginx for -t, -T and -s reload (default: nginx)
#   --settle S       seconds for requests already on their way to the old instance (default 5)
# Exit status: 0 moved; 1 stopped: refused before the map changed, with everything as it was,
# or failed after it, with the rows in both files and nothing lost (the message says which; run
# it again); 2 bad arguments; 3 moved, but rows that reached the old instance during the move
# stayed there: run it again.
set -euo pipefail
map=/etc/nginx/velto/terminals.map
nginx=nginx
settle=5
while [ $# -gt 0 ]; do
  case $1 in
    --map) map=$2; shift 2 ;;
    --nginx) nginx=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 4 ] || { sed -n 's/^# \{0,1\}//; 7,17p' "$0" >&2; exit 2; }
sn=$1 from=$2 to=$3 upstream=$4

fail() { echo "move-terminal: $*" >&2; exit 1; }
# Serials that go into a map line as they are: no quoting, no regular expression, no keyword.
[[ $sn =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || fail "serial number '$sn' cannot be written into the map"
case $sn in default | hostnames | include | volatile) fail "'$sn' is a map keyword" ;; esac
[ -f "$from" ] && [ -f "$to" ] || fail "both database files must exist"
[ "$(realpath "$from")" != "$(realpath "$to")" ] || fail "FROM_DB and TO_DB are the same file"
[[ $upstream =~ ^[A-Za-z0-9_]+$ ]] && $nginx -T 2>/dev/null | grep -Eq "^\s*upstream\s+$upstream\s*\{" ||
  fail "nginx has no upstream '$upstream'"
[ -f "$map" ] || fail "no map file $map"

# sql DB: runs standard input in the sqlite3 shell, stopping at the first error; waits up to
# 10 s for a lock (velto waits 5 s, so a statement of ours never starves it for good).
sql() { { echo ".timeout 10000"; cat; } | sqlite3 -batch -bail "$1"; }
q() { printf "'%s'" "${1//\'/\'\'}"; }  # an SQL text literal
SN=$(q "$sn")
# velto's duplicate rule (same terminal, employee and instant among live rows); a soft-deleted
# row counts as copied only as the very same row. h: the rows of the other side, r: this side.
same="h.emp = r.record_employee_number AND h.t = r.record_unix_time AND
      CASE WHEN r.deleted_at IS NULL THEN h.d IS NULL ELSE h.d IS r.deleted_at AND h.c IS r.created_at END"
# snapshot DB: SQL that copies the terminal's rows of DB into temp.h, read in one statement.
snapshot() {
  cat <<SQL
ATTACH $(q "$1") AS other;
CREATE TEMP TABLE h AS SELECT record_employee_number AS emp, record_unix_time AS t,
  deleted_at AS d, created_at AS c FROM other.records WHERE serial_number = $SN;
CREATE INDEX temp.h_key ON h(emp, t);
DETACH other;
SQL
}

# copy: the terminal's rows of FROM that TO lacks, in their order, and its last-sync row when TO
# has none (an older last-sync time only widens the next sync window, and the upload skips
# punches it already holds). FROM is read in one statement, TO written in one transaction.
# Prints, for undo, the highest id of TO before the copy and whether TO had a last-sync row of
# the terminal.
copy() {
  sql "$to" <<SQL
ATTACH $(q "$from") AS src;
CREATE TEMP TABLE moving AS SELECT * FROM src.records WHERE serial_number = $SN ORDER BY id;
CREATE TEMP TABLE moving_sync AS SELECT * FROM src.last_syncs WHERE serial_number = $SN LIMIT 1;
DETACH src;
BEGIN IMMEDIATE;
SELECT coalesce(max(id), 0) || ' ' ||
  EXISTS (SELECT 1 FROM main.last_syncs WHERE serial_number = $SN) FROM main.records;
CREATE TEMP TABLE h AS SELECT record_employee_number AS emp, record_unix_time AS t,
  deleted_at AS d, created_at AS c FROM main.records WHERE serial_number = $SN;
CREATE INDEX temp.h_key ON h(emp, t);
INSERT INTO main.records (created_at, updated_at, deleted_at, serial_number,
  record_employee_number, record_date, record_time, record_unix_time)
SELECT created_at, updated_at, deleted_at, serial_number, record_employee_number, record_date,
  record_time, record_unix_time FROM temp.moving r WHERE NOT EXISTS (SELECT 1 FROM h WHERE $same)
ORDER BY id;
INSERT INTO main.last_syncs (serial_number, last_sync_timestamp)
SELECT serial_number, last_sync_timestamp FROM temp.moving_sync
WHERE NOT EXISTS (SELECT 1 FROM main.last_syncs WHERE serial_number = $SN);
COMMIT;
SQL
}

# The number of the terminal's rows in FROM that TO does not hold.
missing() {
  { snapshot "$to"; echo "SELECT count(*) FROM main.records r WHERE serial_number = $SN AND NOT EXISTS (SELECT 1 FROM h WHERE $same);"; } |
    sql "$from"
}

# undo "ID HAD_SYNC" (as printed by copy): takes back a copy into TO, the terminal's rows above
# ID and the last-sync row it added. Nothing reaches TO for this terminal before the map sends it
# there.
undo() {
  local id=${1% *} had_sync=${1#* }
  sql "$to" <<SQL || true
BEGIN IMMEDIATE;
DELETE FROM records WHERE serial_number = $SN AND id > $id;
DELETE FROM last_syncs WHERE serial_number = $SN AND $had_sync = 0;
COMMIT;
SQL
}

before=$({ echo "SELECT count(*) FROM records WHERE serial_number = $SN;"; } | sql "$from")
top=$(copy) || fail "copy into $to failed; nothing changed"
lacking=$(missing) || { undo "$top"; fail "cannot check the copy; the copied rows were taken back"; }
if [ "$lacking" != 0 ]; then
  undo "$top"
  fail "$lacking of $before rows of $sn are not found in $to after the copy; the copied rows were taken back, nothing else changed"
fi

# Pin the terminal to its new instance: the map line replaced (or added) in one rename.
cp -p "$map" "$map.before-move"
{
  grep -v -E "^\s*${sn//./\\.}\s" "$map" || true  # the old line of this serial, if any
  printf '%s "%s %s";\n' "$sn" "$sn" "$upstream"
} >"$map.next"
mv "$map.next" "$map"
if ! $nginx -t -q || ! $nginx -s reload; then
  mv "$map.before-move" "$map"
  undo "$top"
  fail "nginx refused the new map; map restored, copied rows taken back"
fi
rm -f "$map.before-move"
echo "move-terminal: $sn now goes to $upstream; $before rows copied"

# Requests that nginx had sent to the old instance before the reload finish there.
sleep "$settle"
copy >/dev/null || fail "catch-up copy failed; nothing removed from $from (run again)"
removed=$({ snapshot "$to"; cat <<SQL; } | sql "$from"
BEGIN IMMEDIATE;
DELETE FROM main.records AS r WHERE serial_number = $SN AND EXISTS (SELECT 1 FROM h WHERE $same);
SELECT changes();
DELETE FROM main.last_syncs WHERE serial_number = $SN
  AND NOT EXISTS (SELECT 1 FROM main.records WHERE serial_number = $SN);
COMMIT;
SQL
) || fail "removing the copied rows from $from failed; both hold them (run again)"
left=$(sql "$from" <<<"SELECT count(*) FROM records WHERE serial_number = $SN;")
echo "move-terminal: removed $removed rows of $sn from $from"
if [ "$left" != 0 ]; then
  echo "move-terminal: $left rows of $sn reached $from during the move and stay there; run again" >&2
  exit 3
fi
