#!/usr/bin/env bash
# velto-web at 10M punches and 10,000 terminals (bench/web_store.sh), velto and velto-web
# pinned to two cores (taskset -c 0,1) as on a small box, the clients on the other cores:
#  1. the first read of the store, and what a round costs after K new rows (velto-web-bench,
#     at 10M and at 1M: the cost follows what is new, not the store);
#  2. p50/p99 of the page's file (the anchor) and of each API route, on the store alone and
#     while velto stores the punches of TERMINALS simulated terminals;
#  3. the feed read whole from the start, rows per second, against sqlite3 reading the same
#     rows with the feed's statement;
#  4. velto's push and poll p99 with TERMINALS terminals alone (the anchor), then while a
#     client reads the whole feed, again and again, for the same time.
# Usage: bench/web.sh [COUNT] [TERMINALS] [SECONDS] [RUNS]   (defaults 10000000, 1000, 30, 3)
# Run it in a network namespace of its own (it uses ports 8081 and 8082):
#   unshare -n sh -c 'ip link set lo up; exec bench/web.sh'
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/web_store.sh"
count=${1:-10000000}
terminals=${2:-1000}
seconds=${3:-30}
runs=${4:-3}
feed_limit=${WEB_FEED_LIMIT:-1000}  # rows per request of the feed
phases=${WEB_PHASES:-1234}  # the phases to run, e.g. WEB_PHASES=4
want() { [[ $phases == *$1* ]]; }
bench_setup python3
work=$(mktemp -d)
WEB_PID=
stop_web() { [ -n "$WEB_PID" ] && kill "$WEB_PID" 2>/dev/null && wait "$WEB_PID" 2>/dev/null || true; WEB_PID=; }
trap 'stop_web; stop_velto; rm -rf "$work"' EXIT
store=$(web_store "$count")
small=$(web_store $((count / 10)))
web=http://127.0.0.1:8082
client() { taskset -c 2-14 python3 "$ROOT/bench/web_client.py" "$@"; }

want 1 && echo "== 1. keeping the figures current (velto-web-bench, pinned to cores 0,1)"
want 1 && for s in "$store" "$small"; do
  cp "$s" "$work/bench.db"
  echo "-- $(basename "$s")"
  taskset -c 0,1 "$BUILD/velto-web-bench" "$work/bench.db"
done
rm -f "$work/bench.db"

cp "$store" "$work/adms.db"
start_web() {
  local t0
  t0=$(date +%s%N)
  (cd "$work" && TZ=UTC exec taskset -c 0,1 "$BUILD/velto-web" --db "$work/adms.db" \
    --static-dir "$ROOT/web" >"$work/web.log" 2>&1) &
  WEB_PID=$!
  until [ "$(curl -s -o /dev/null -w '%{http_code}' "$web/api/v1/terminals")" = 200 ]; do sleep 0.05; done
  echo "velto-web answers after $(( ($(date +%s%N) - t0) / 1000000 )) ms; resident $(rss_kib "$WEB_PID") KiB"
}
start_web
today=$(TZ=UTC date +%Y-%m-%d)
now=$(date +%s)
targets=(/ /static/app.js "/api/v1/terminals" "/api/v1/hourly" "/api/v1/punches?limit=500"
  "/api/v1/punches?limit=500&from=$((now - 86400))" "/api/v1/punches?limit=500&sn=W00042"
  "/api/v1/punches?limit=500&employee=1842" "/api/v1/punches?limit=100&sn=W00042,W09999&from=$((now - 7 * 86400))"
  "/api/v1/day?date=$today&sn=W00042" "/api/v1/day?date=$today&employee=1842"
  "/api/v1/feed?limit=1000" "/metrics")

want 2 && echo "== 2a. latency on the store alone, ms (median over $runs runs of 100 requests each)"
want 2 && for r in $(seq "$runs"); do client latency "$web" 100 "${targets[@]}" >"$work/idle-$r.txt"; done
want 2 && echo "== 2b. the same while velto stores the punches of $terminals terminals"
(cd "$work" && TZ=UTC exec taskset -c 0,1 "$BUILD/velto" >"$work/console.log" 2>"$work/velto.log") &
VELTO_PID=$!
until curl -s -o /dev/null "http://127.0.0.1:8081/iclock/devicecmd"; do sleep 0.05; done
wait_idle
want 2 && for r in $(seq "$runs"); do
  TZ=UTC taskset -c 2-14 "$BUILD/velto-sim" --quiet --terminals "$terminals" --duration "$seconds" \
    --poll-interval 2 --push-rate 6 --prefix W >"$work/sim-load-$r.txt" &
  sim=$!
  sleep 3
  client latency "$web" 100 "${targets[@]}" /healthz >"$work/busy-$r.txt"
  wait "$sim" || true
done
summary() {  # summary FILE-PREFIX: per target the medians of the runs' p50 and p99
  for t in "${targets[@]}"; do
    p50=$(median $(awk -v t="$t" -F'\t' '$1 == t { sub("p50 ", "", $2); print $2 }' "$work/$1"-*.txt))
    p99=$(median $(awk -v t="$t" -F'\t' '$1 == t { sub("p99 ", "", $3); print $3 }' "$work/$1"-*.txt))
    bytes=$(awk -v t="$t" -F'\t' '$1 == t { sub("bytes ", "", $5); print $5 }' "$work/$1-1.txt")
    printf '  %-78s p50 %7s  p99 %7s  bytes %9s\n' "$t" "$p50" "$p99" "$bytes"
  done
}
if want 2; then
  echo "-- alone"; summary idle
  echo "-- while velto stores punches"; targets+=(/healthz); summary busy
  grep -h "^push\|^poll" "$work"/sim-load-*.txt
fi

want 3 && echo "== 3. the whole feed from the start, against sqlite3 reading the same rows"
want 3 && for r in $(seq "$runs"); do
  line=$(client feed "$web" "$feed_limit")
  rows=$(awk '{ print $2 }' <<<"$line")
  ms=$(elapsed_ms taskset -c 2 sqlite3 "$work/adms.db" "SELECT id, serial_number, record_employee_number, record_unix_time, record_date, record_time, created_at FROM records NOT INDEXED WHERE id > 0 AND deleted_at IS NULL ORDER BY id")
  echo "  velto-web: $line; sqlite3: $ms ms, rows_per_s $(awk -v r="$rows" -v m="$ms" 'BEGIN { printf "%.0f", r / m * 1000 }')"
done

want 4 && echo "== 4. velto's push and poll with $terminals terminals: alone, then while the feed is read whole, again and again"
want 4 && for r in $(seq "$runs"); do
  TZ=UTC taskset -c 2-14 "$BUILD/velto-sim" --quiet --terminals "$terminals" --duration "$seconds" \
    --poll-interval 2 --push-rate 6 --prefix A >"$work/alone-$r.txt"
  TZ=UTC taskset -c 2-14 "$BUILD/velto-sim" --quiet --terminals "$terminals" --duration "$seconds" \
    --poll-interval 2 --push-rate 6 --prefix F >"$work/feed-$r.txt" &
  sim=$!
  while kill -0 "$sim" 2>/dev/null; do client feed "$web" "$feed_limit" >>"$work/feed-during.txt"; done
  wait "$sim" || true
  route_ratios "$work/alone-$r.txt" "$work/feed-$r.txt" alone feed
done
want 4 && echo "-- whole reads of the feed during the runs" && cat "$work/feed-during.txt"
true
