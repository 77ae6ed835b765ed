#!/usr/bin/env bash
# Memory per idle connection. On a freshly started server, 2,000 keep-alive connections each
# send one poll, read the reply and stay open (velto-sim --hold); the growth of the serving
# process's resident memory, divided by the connections, is compared with nginx's (one
# worker, fixed "OK" reply) under the same hold. Figures are medians of the runs.
# Usage: bench/idle.sh [RUNS]
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
conns=2000
bench_setup nginx-light
ulimit -n 10000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
HOLD_PID=
trap 'stop_velto; stop_nginx; [ -n "$HOLD_PID" ] && kill "$HOLD_PID" 2>/dev/null; rm -rf "$work"' EXIT


target='/iclock/getrequest?SN=HOLD'
# hold PORT PID: prints the KiB of resident memory that PID gained per held connection.
hold() {
  local before during
  curl -s -o /dev/null "http://127.0.0.1:$1$target"   # first-use costs are not the connections'
  sleep 0.5
  before=$(rss_kib "$2")
  # Opened 4 at a time: the figure is the cost of an idle connection, not of a burst of
  # simultaneous requests (which makes velto start handler threads that it keeps).
  "$BUILD/velto-sim" --hold "$conns" --parallel 4 --port "$1" --path "$target" --seconds 10 \
    >"$work/hold.out" &
  HOLD_PID=$!
  for _ in $(seq 1 600); do
    grep -q '^established' "$work/hold.out" && break
    sleep 0.05
  done
  sleep 1
  during=$(rss_kib "$2")
  grep -qx "established $conns" "$work/hold.out" || { echo "not all connections held:" >&2; cat "$work/hold.out" >&2; exit 1; }
  wait "$HOLD_PID"
  HOLD_PID=
  awk -v a="$before" -v b="$during" -v n="$conns" 'BEGIN { printf "%.3f\n", (b - a) / n }'
}

velto_kib=() nginx_kib=() ratios=()
for run in $(seq 1 "$runs"); do
  rm -rf "$work/velto" && mkdir -p "$work/velto"
  # A known terminal whose polls are answered "OK" (its last sync a day ahead).
  sqlite3 "$work/velto/adms.db" "CREATE TABLE \`last_syncs\` (\`serial_number\` text,\`last_sync_timestamp\` integer);
    INSERT INTO last_syncs VALUES ('HOLD', $(( $(date +%s) + 86400 )));"
  start_velto "$work/velto"
  v=$(hold "$VELTO_PORT" "$VELTO_PID")
  stop_velto
  rm -rf "$work/nginx" && mkdir -p "$work/nginx"
  start_nginx "$work/nginx"
  n=$(hold "$NGINX_PORT" "$(nginx_worker)")
  stop_nginx
  velto_kib+=("$v") nginx_kib+=("$n") ratios+=("$(ratio "$v" "$n")")
  echo "run $run: velto $v KiB/connection, nginx $n KiB/connection" >&2
done
echo "idle connection memory velto/nginx: median ratio $(median "${ratios[@]}") (velto $(median "${velto_kib[@]}") KiB, nginx $(median "${nginx_kib[@]}") KiB per connection, $conns connections, $runs runs; target <= 4)"
