#!/usr/bin/env bash
# Terminals spread over three velto instances behind nginx (deploy/nginx/velto-shards.conf),
# each instance in a network namespace of its own: the routing agrees with velto's reading of
# the query, targets that nginx would read otherwise are refused, replies pass through unchanged, 600 simulated terminals for 60 s with one instance
# killed and restarted lose and double nothing and stay on their own instance, and
# tools/shards/move-terminal.sh moves a terminal or refuses. Needs root; installs what it needs.
# Ends with the line "N passed, N failed"; exit status 1 when a check failed.
# usage: tests/shards/run.sh [TERMINALS] [SECONDS]
source "$(dirname "$0")/lib.sh"
terminals=${1:-600}
seconds=${2:-60}
work=$(mktemp -d)
echo "work directory: $work"
passed=0 failed=0
finished=no
stopped() { [ "$finished" = yes ] || { echo "stopped early"; echo "$passed passed, $((failed + 1)) failed"; }; }
trap 'stopped; shards_down; [ -n "${VELTO_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT  # VELTO_KEEP_WORK=1 keeps it
trap 'exit 1' INT TERM  # the EXIT trap cleans up
shards_setup

check() {  # check NAME COMMAND...: one property
  if "${@:2}"; then echo "PASS $1"; passed=$((passed + 1)); else echo "FAIL $1"; failed=$((failed + 1)); fi
}
db() { echo "${INSTANCE_DIR[$1]}/adms.db"; }
front() { echo "http://127.0.0.1:8081$1"; }
direct() { echo "http://$(instance_addr "$2"):8081$1"; }
upload() {  # upload QUERY BODY: through nginx
  in_front curl -s -o /dev/null -X POST --data-binary "$2" "$(front "/iclock/cdata?$1")"
}

shards_net 3
for i in 1 2 3; do start_instance "$i" "$work/instance$i"; done
# Pinned: the query cases' serials Q-* on instance 2 and their decoys D-* on 3, so that reading
# the wrong pair sends a request to the wrong instance; every tenth simulated terminal, spread.
{
  for s in Q-1 Q-2 Q-3 Q-4 Q-5 Q-6 Q-7 Q-8 Q-9 Q-BIG Q-CASE; do echo "$s \"$s velto_b\";"; done
  for s in D-1 D-2 D-3 D-4 D-5 D-8 D-10; do echo "$s \"$s velto_c\";"; done
  for n in $(seq 1 10 "$terminals"); do  # the simulator counts from T-0001
    s=$(printf 'T-%04d' "$n")
    echo "$s \"$s velto_$(echo abc | cut -c$((n / 10 % 3 + 1)))\";"
  done
} >"$work/terminals.map"
start_nginx "$work/nginx" "$work/terminals.map"

# --- The serial number nginx routes by is the one velto reads -------------------------------
# Each case uploads one punch (employee 900 + case) through nginx; velto stores it under the
# serial it read, and it must land on the instance that owns that serial.
query_cases=(
  "SN=Q-1&SN=D-1|Q-1"        # the first of repeated keys
  "sn=D-2&SN=Q-2|Q-2"        # keys are case-sensitive
  "Sn=D-3&SN=Q-3|Q-3"
  "SN=D-4%zz&SN=Q-4|Q-4"     # a pair with a malformed escape is dropped
  "SN=D-5;x&SN=Q-5|Q-5"      # a pair holding a semicolon is dropped
  "%53N=Q-6|Q-6"             # the key may be escaped
  "S%4e=Q-7|Q-7"
  "SNX=D-8&&SN=Q-8|Q-8"      # a longer key and an empty pair are not SN
  "table=ATTLOG&SN=Q-9|Q-9"
  "SN&SN=D-10|"              # a key without "=" reads as the empty serial
)
routing_agrees() {
  local ok=0 n=0 c query want emp got empty_home=1  # velto_unnamed
  for c in "${query_cases[@]}"; do
    n=$((n + 1)); query=${c%|*}; want=${c#*|}; emp=$((900 + n))
    upload "$query&table=ATTLOG" "$emp"$'\t2024-01-01 00:00:00\t1\t0\n'
    local home=2
    [ -z "$want" ] && home=$empty_home
    got=$(sqlite3 "$(db "$home")" "SELECT serial_number FROM records WHERE record_employee_number='$emp'")
    if [ "$got" != "$want" ] || [ "$(for i in 1 2 3; do sqlite3 "$(db "$i")" \
      "SELECT 1 FROM records WHERE record_employee_number='$emp'"; done | wc -l)" != 1 ]; then
      echo "  query $query: wanted serial '$want' stored once on instance $home, found '$got'"
      ok=1
    fi
  done
  # /records reads sn, not SN
  in_front curl -s "$(front '/records?SN=D-1&sn=Q-1&from=0&to=2000000000')" | grep -q '"RecordEmployeeNumber":"901"' ||
    { echo "  /records?SN=D-1&sn=Q-1 did not reach Q-1's instance"; ok=1; }
  return $ok
}
check "routing by the serial number velto reads (repeated, odd and escaped keys)" routing_agrees

unnamed_on_one() {  # nginx's hash would spread an empty key round robin
  local q n=880 where
  for q in "table=ATTLOG" "SN=&table=ATTLOG" "SN&SN=D-1&table=ATTLOG" "table=ATTLOG&SN=" \
    "SN;x=1&table=ATTLOG" "sn=Q-1&table=ATTLOG"; do
    n=$((n + 1))
    upload "$q" "$n"$'\t2024-01-01 00:00:00\t1\t0\n'
  done
  where=$(for i in 1 2 3; do sqlite3 "$(db "$i")" \
    "SELECT $i || ':' || count(*) FROM records WHERE record_employee_number BETWEEN '881' AND '886' AND serial_number = ''"; done | tr '\n' ' ')
  [ "$where" = "1:6 2:0 3:0 " ] || { echo "  stored without a serial, per instance: $where"; return 1; }
}
check "requests without a serial number all go to one instance" unnamed_on_one

# Targets that nginx would route by one serial and velto store under another: each is refused
# with 400, and its punch (employee 860 + its number) is on no instance. method | target
unclear_cases=(
  "POST|/iclock/cdata?SN=Q-1#;&SN=D-1&table=ATTLOG"  # nginx's query ends at #
  "POST|/iclock/cdata?SN=Q-2#%zz&SN=D-2&table=ATTLOG"
  "POST|/iclock/cdata?table=ATTLOG&SN=Q-3#frag"       # velto: Q-3#frag
  "POST|/iclock/cdata?SN=Q-8&table=ATTLOG#&SN=D-8"
  "POST|/iclock/cdata?SN=Q%2D4&table=ATTLOG"          # hashed as Q%2D4, stored as Q-4
  "POST|/iclock/cdata?SN=Q+5&table=ATTLOG"
  "POST|http://127.0.0.1/iclock/cdata?SN=Q-1#;&SN=D-3&table=ATTLOG"
  "GET|/iclock/getrequest?SN=Q-1#;&SN=D-4"
  "POST|/iclock/devicecmd?SN=Q-1#;&SN=D-5"
  "GET|/records?sn=Q-1#;&sn=D-1&from=0&to=2000000000"
)
# Serials stored (records or last_syncs) on an instance that does not own them: each must be
# pinned there by the map, or be the empty serial on velto_unnamed (instance 1).
misplaced() {
  local i s owner
  for i in 1 2 3; do
    sqlite3 "$(db "$i")" "SELECT serial_number FROM records UNION SELECT serial_number FROM last_syncs" |
      while IFS= read -r s; do
        if [ -z "$s" ]; then owner=velto_a
        else owner=$(awk -v s="$s" '$1 == s && $2 == "\"" s { sub(/";$/, "", $3); print $3 }' "$NGINX_DIR/velto/terminals.map"); fi
        [ "$owner" = "velto_$(echo abc | cut -c"$i")" ] || echo "'$s' on instance $i"
      done
  done
}
unclear_refused() {
  local ok=0 n=0 c method target got emp body logged where
  for c in "${unclear_cases[@]}"; do
    IFS='|' read -r method target <<<"$c"
    n=$((n + 1)); emp=$((860 + n))
    body=()
    [ "$method" = GET ] || body=(--data-binary "$emp"$'\t2024-01-01 00:00:00\t1\t0\n')
    got=$(in_front curl -s -o /dev/null -w '%{http_code}' -X "$method" --request-target "$target" "${body[@]}" "$(front /)")
    where=$(for i in 1 2 3; do sqlite3 "$(db "$i")" "SELECT $i FROM records WHERE record_employee_number = '$emp'"; done | tr '\n' ' ')
    [ "$got" = 400 ] && [ -z "$where" ] || { echo "  $method $target: status $got, stored on instances: $where"; ok=1; }
  done
  logged=$(grep -c '^[^ ]* 400 ' "$NGINX_DIR/access.log" || true)  # none before these
  [ "$logged" = ${#unclear_cases[@]} ] || { echo "  $logged of ${#unclear_cases[@]} refusals in the access log"; ok=1; }
  got=$(misplaced | tr '\n' ' ')
  [ -z "$got" ] || { echo "  serials stored outside their instance: $got"; ok=1; }
  return $ok
}
check "targets that nginx would read otherwise are refused with 400; no instance holds a serial the map does not give it" unclear_refused

pin_is_exact() {  # ABC pinned leaves abc to the hash: nginx's map alone ignores case
  upload "SN=q-case&table=ATTLOG" $'898\t2024-01-01 00:00:00\t1\t0\n'
  upload "SN=Q-CASE&table=ATTLOG" $'898\t2024-01-01 00:00:00\t1\t0\n'
  grep -q '"q-case" velto_hashed ' "$NGINX_DIR/access.log" && grep -q '"Q-CASE" velto_b ' "$NGINX_DIR/access.log"
}
check "a pinned serial number matches with case" pin_is_exact

# --- Replies pass through unchanged -------------------------------------------------------
big=""
for n in $(seq 1 60); do big+="$n"$'\t2024-01-02 00:00:00\t1\t0\n'; done
upload "SN=Q-BIG&table=ATTLOG" "$big"
passes_through() {
  local ok=0 t a b
  for t in '/iclock/cdata?SN=Q-1&pushver=2.4.1' '/iclock/cdata?SN=Q-1&pushver=2.0.0' \
    '/iclock/devicecmd?SN=Q-1' '/records?sn=Q-1&from=0&to=2000000000' \
    '/records?sn=Q-BIG&from=0&to=2000000000' '/records?sn=Q-1&from=x' '/records/?sn=Q-1' \
    '//records?sn=Q-1&from=0&to=1' '/iclock/getrequest?sn=Q-1'; do
    for via in direct front; do
      url=$([ $via = direct ] && direct "$t" 2 || front "$t")
      in_front curl -s -D "$work/$via.h" -o "$work/$via.b" "$url"
    done
    # the head byte for byte but for what nginx cannot keep (tests/support/reply_heads.sh)
    same_head "$work/direct.h" "$work/front.h" || { echo "  $t: the head differs through nginx"; ok=1; }
    cmp -s "$work/direct.b" "$work/front.b" || { echo "  $t: the body differs through nginx"; ok=1; }
  done
  return $ok
}
check "replies pass through unchanged: heads as velto sends them but for nginx's Connection and order, bodies" passes_through

date_is_velto() {
  # velto sets Date before it reads the store; with the store locked for 4 s, the reply comes
  # seconds after velto's Date, and a Date that nginx made would show that.
  rm -f "$work/locked"
  sqlite3 "$(db 2)" "BEGIN EXCLUSIVE; SELECT count(*) FROM records;" ".shell touch $work/locked" \
    ".shell sleep 4" "COMMIT;" >/dev/null &
  local locker=$! hdr logged replied
  while [ ! -e "$work/locked" ]; do sleep 0.05; done
  hdr=$(in_front curl -s -D - -o /dev/null "$(front '/iclock/cdata?SN=Q-1&pushver=2.4.1')" |
    tr -d '\r' | sed -n 's/^[Dd]ate: //p')
  replied=$(date +%s)
  wait "$locker"
  logged=$(grep 'Reporting server time as: ' "${INSTANCE_DIR[2]}/velto.log" | tail -1 | sed 's/.*Reporting server time as: //')
  [ -n "$hdr" ] && [ "$hdr" = "$logged" ] && [ $((replied - $(date -d "$hdr" +%s))) -ge 2 ] ||
    { echo "  Date through nginx '$hdr', velto's '$logged', reply at $(date -u -d "@$replied")"; return 1; }
}
check "the Date velto sets reaches the terminal" date_is_velto

# --- Moving a terminal ------------------------------------------------------------------
move() {
  "$ROOT/tools/shards/move-terminal.sh" --map "$NGINX_DIR/velto/terminals.map" \
    --nginx "ip netns exec $FRONT $(nginx_cmd)" --settle 1 "$@"
}
rows() { sqlite3 "$(db "$1")" "SELECT count(*) FROM records WHERE serial_number = '$2'"; }

# --- 600 terminals for 60 s; instance 2 killed with SIGKILL and restarted --------------------
sim --terminals "$terminals" --duration "$seconds" --prefix T- --quiet --verify \
  --save "$work/punches.txt" >"$work/sim.txt" &
sim_pid=$!
started=$(date +%s)
sleep $((seconds / 3))
kill_time=$(date +%s)
kill_instance 2 KILL
sleep 6
restart_time=$(date +%s)
start_instance 2 "${INSTANCE_DIR[2]}"
# While its terminal goes on, move a hashed terminal of instance 1 to instance 3.
wait_s=$((started + seconds * 3 / 5 - $(date +%s)))
[ "$wait_s" -le 0 ] || sleep "$wait_s"
moved=$(awk '$4 ~ /^"T-[0-9]*[02-9]"$/ && $6 ~ /^198\.18\.1\./ { gsub(/"/, "", $4); print $4; exit }' "$NGINX_DIR/access.log")
move_status=0
move "$moved" "$(db 1)" "$(db 3)" velto_c >"$work/move.txt" 2>&1 || move_status=$?
if [ "$move_status" = 3 ]; then  # rows that reached instance 1 during the move: again
  move_status=0
  move "$moved" "$(db 1)" "$(db 3)" velto_c >>"$work/move.txt" 2>&1 || move_status=$?
fi
sim_status=0
wait "$sim_pid" || sim_status=$?
cat "$work/sim.txt"

# Who served each simulated terminal, from nginx's access log: serial, instance, status.
awk '$4 ~ /^"T-/ { gsub(/"/, "", $4); split($6, a, "."); print $4 "\t" a[3] "\t" $2 }' \
  "$NGINX_DIR/access.log" >"$work/served.tsv"
grep -v '^#' "$work/punches.txt" >"$work/punches.tsv"
# sqlite3 with the three stores, the punches made, and the owner of each terminal.
facts() {
  sqlite3 -batch "$work/facts.db" <<SQL
ATTACH '$(db 1)' AS s1; ATTACH '$(db 2)' AS s2; ATTACH '$(db 3)' AS s3;
$1
SQL
}
facts "
CREATE TABLE punches (serial TEXT, emp TEXT, t INTEGER, state TEXT);
CREATE TABLE served (serial TEXT, inst INTEGER, status INTEGER);
.mode tabs
.import $work/punches.tsv punches
.import $work/served.tsv served
CREATE TABLE stored AS
  SELECT 1 AS inst, serial_number AS serial, record_employee_number AS emp, record_unix_time AS t FROM s1.records WHERE deleted_at IS NULL
  UNION ALL SELECT 2, serial_number, record_employee_number, record_unix_time FROM s2.records WHERE deleted_at IS NULL
  UNION ALL SELECT 3, serial_number, record_employee_number, record_unix_time FROM s3.records WHERE deleted_at IS NULL;
CREATE INDEX stored_key ON stored(serial, emp, t);
CREATE TABLE owner AS SELECT serial, min(inst) AS inst, count(DISTINCT inst) AS homes FROM served
  WHERE serial != '$moved' GROUP BY serial;"
count() { facts "$1"; }

stored_once() {
  local bad
  bad=$(count "SELECT count(*) FROM punches p WHERE state = 'acked'
    AND (SELECT count(*) FROM stored s WHERE s.serial = p.serial AND s.emp = p.emp AND s.t = p.t) != 1;")
  [ "$sim_status" = 0 ] && [ "$bad" = 0 ] && [ "$(count "SELECT count(*) FROM punches WHERE state = 'acked'")" -gt 0 ] ||
    { echo "  velto-sim exit status $sim_status; $bad acknowledged punches not stored exactly once"; return 1; }
}
check "every acknowledged punch is stored exactly once" stored_once

on_own_instance() {
  local r
  r=$(count "SELECT (SELECT count(*) FROM owner WHERE homes != 1) || ' ' ||
    (SELECT count(*) FROM stored s JOIN owner o USING (serial) WHERE s.inst != o.inst) || ' ' ||
    (SELECT count(*) FROM (SELECT 1 AS inst, serial_number AS serial FROM s1.last_syncs UNION ALL
       SELECT 2, serial_number FROM s2.last_syncs UNION ALL SELECT 3, serial_number FROM s3.last_syncs) l
       JOIN owner o USING (serial) WHERE l.inst != o.inst) || ' ' ||
    (SELECT count(*) FROM (SELECT DISTINCT serial FROM punches) WHERE serial NOT IN (SELECT serial FROM owner)
       AND serial != '$moved') || ' ' ||
    (SELECT count(DISTINCT inst) FROM owner)")
  [ "$r" = "0 0 0 0 3" ] || { echo "  terminals served by several instances, stray rows, stray last-sync rows, terminals never seen, instances used: $r"; return 1; }
}
check "each terminal's punches are on its own instance only (the moved one apart)" on_own_instance

pins_hold() {
  local n s want got ok=0
  for n in $(seq 1 10 "$terminals"); do
    s=$(printf 'T-%04d' "$n"); want=$((n / 10 % 3 + 1))
    got=$(count "SELECT inst FROM owner WHERE serial = '$s'")
    [ "$got" = "$want" ] || { echo "  $s pinned to instance $want, served by '$got'"; ok=1; }
  done
  return $ok
}
check "pinned terminals are served by the instance of the map" pins_hold

others_unharmed() {
  local r
  r=$(count "SELECT (SELECT count(*) FROM served JOIN owner USING (serial) WHERE owner.inst != 2 AND status != 200) || ' ' ||
    (SELECT count(*) FROM served JOIN owner USING (serial) WHERE owner.inst = 2 AND status != 200)")
  local others=${r% *} killed=${r#* } errors closed reloads
  # nginx's reloads by the move close every idle terminal connection; a terminal whose request
  # meets its connection closed sends it again on a new one, which is no error.
  errors=$(awk '$1 == "errors:" { for (i = 2; i <= NF; i++) { split($i, a, "="); n += a[2] } print n + 0 }' "$work/sim.txt")
  reloads=$(grep -c 'now goes to' "$work/move.txt" || true)
  echo "  failed requests of the killed instance's terminals: $killed; of the others: $others; velto-sim's errors: $errors, across $reloads reloads of nginx"
  [ "$others" = 0 ] && [ "$killed" -gt 0 ] && [ "$errors" = "$killed" ] && [ "$reloads" -gt 0 ]
}
check "while one instance is down the others' terminals see no error" others_unharmed

killed_recovers() {
  local r
  r=$(count "SELECT count(*) || ' ' || sum(state = 'acked') || ' ' ||
      sum((SELECT count(*) FROM stored s WHERE s.inst = 2 AND s.serial = p.serial AND s.emp = p.emp AND s.t = p.t) = 1)
    FROM punches p JOIN owner o USING (serial) WHERE o.inst = 2 AND p.t BETWEEN $kill_time AND $restart_time")
  echo "  punches the killed instance's terminals made while it was down, acknowledged, stored: $r"
  set -- $r
  [ "$1" -gt 0 ] && [ "$1" = "$2" ] && [ "$1" = "$3" ]
}
check "the killed instance's terminals get every punch stored after the restart" killed_recovers

moves() {
  local r
  r="$(rows 1 "$moved") $(rows 3 "$moved") $(count "SELECT count(*) FROM punches WHERE serial = '$moved' AND state = 'acked'")"
  r+=" $(sqlite3 "$(db 1)" "SELECT count(*) FROM last_syncs WHERE serial_number = '$moved'")"
  r+=" $(sqlite3 "$(db 3)" "SELECT count(*) FROM last_syncs WHERE serial_number = '$moved'")"
  r+=" $(count "SELECT count(*) FROM served WHERE serial = '$moved' AND inst = 3")"
  set -- $r
  [ "$move_status" = 0 ] && [ "$1" = 0 ] && [ "$2" = "$3" ] && [ "$4" = 0 ] && [ "$5" = 1 ] && [ "$6" -gt 0 ] &&
    grep -q "^$moved \"$moved velto_c\";" "$NGINX_DIR/velto/terminals.map" || {
    echo "  $moved: exit status $move_status; rows on instance 1, on 3, acknowledged punches, last-sync rows on 1, on 3, requests to 3: $r"
    cat "$work/move.txt"; return 1; }
}
check "move-terminal.sh moves a terminal while it runs: copies, switches the map, reloads nginx, removes the old rows" moves

refuses() {
  local s n status=0
  s=$(count "SELECT serial FROM owner WHERE inst = 1 AND CAST(substr(serial, 3) AS INTEGER) % 10 != 1
    AND serial IN (SELECT serial FROM stored) LIMIT 1")
  n=$(rows 1 "$s")
  cp "$NGINX_DIR/velto/terminals.map" "$work/map.before"
  # The new instance loses the copied rows without an error, as a faulty disk or copy would.
  sqlite3 "$(db 3)" "CREATE TRIGGER lose BEFORE INSERT ON records WHEN NEW.serial_number = '$s' BEGIN SELECT RAISE(IGNORE); END;"
  move "$s" "$(db 1)" "$(db 3)" velto_c >"$work/move.txt" 2>&1 || status=$?
  sqlite3 "$(db 3)" "DROP TRIGGER lose;"
  [ "$status" = 1 ] && [ "$(rows 1 "$s")" = "$n" ] && [ "$(rows 3 "$s")" = 0 ] &&
    [ "$(sqlite3 "$(db 3)" "SELECT count(*) FROM last_syncs WHERE serial_number = '$s'")" = 0 ] &&
    cmp -s "$work/map.before" "$NGINX_DIR/velto/terminals.map" ||
    { echo "  exit status $status; rows old $n -> $(rows 1 "$s"), new $(rows 3 "$s")"; cat "$work/move.txt"; return 1; }
}
check "move-terminal.sh refuses and changes nothing when the copy is not all there" refuses

verified_through_nginx() {  # velto-sim --verify reads every terminal's /records through nginx
  grep -q 'verify: .* missing=0 doubled=0 .*result=OK' "$work/sim.txt" ||
    { grep 'verify:' "$work/sim.txt" | sed 's/^/  /'; return 1; }
}
check "velto-sim --verify through nginx finds every punch once" verified_through_nginx

holds() {  # Debian's nginx allows 768 connections per worker; velto/events.conf lifts that
  local held count
  sim --hold 10000 --parallel 64 --seconds 10 --timeout 30 --path '/iclock/devicecmd?SN=HOLD-%d' \
    >"$work/hold.txt" 2>&1 &
  local hold_pid=$! _
  for _ in $(seq 1 1500); do grep -q '^established' "$work/hold.txt" && break; sleep 0.2; done
  sleep 1
  held=$(in_front ss -Htn state established "( sport = :8081 )" | wc -l)
  wait "$hold_pid" || true
  count=$(awk '$1 == "established" { print $2 }' "$work/hold.txt")
  echo "  velto-sim established ${count:-none}; nginx holds $held terminal connections"
  [ "${count:-0}" = 10000 ] && [ "$held" -ge 10000 ] && ! grep -q 'worker_connections are not enough' "$NGINX_DIR/error.log"
}
check "nginx holds 10,000 terminal connections" holds

finished=yes
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
