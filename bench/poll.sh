#!/usr/bin/env bash
# Poll cost. 100 known terminals poll velto (each answered "OK"); the anchor is nginx
# answering every request with a fixed "OK" from one worker. The same wrk load (1 thread, 50
# connections, 10 s, serials rotating) runs alternately against each. Reported: requests/s
# and server CPU time per request (utime+stime of the serving process), medians of the runs
# and of the per-run ratios velto/nginx.
# Usage: bench/poll.sh [RUNS]
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
bench_setup wrk nginx-light
work=$(mktemp -d)
trap 'stop_velto; stop_nginx; rm -rf "$work"' EXIT
tick=$(getconf CLK_TCK)

known_terminals_store "$work/adms.db"
known_terminals_polls "$work/poll.lua"

start_velto "$work"
reply=$(curl -s "http://127.0.0.1:$VELTO_PORT/iclock/getrequest?SN=SIM0001")
[ "$reply" = OK ] || { echo "velto answered a known terminal's poll with: $reply" >&2; exit 1; }
mkdir -p "$work/nginx"
start_nginx "$work/nginx"
worker=$(nginx_worker)

# load PORT PID: one wrk run; prints "requests/s cpu-µs-per-request".
load() {
  local before after out requests rps
  before=$(cpu_ticks "$2")
  out=$(wrk -t1 -c50 -d10s -s "$work/poll.lua" "http://127.0.0.1:$1")
  after=$(cpu_ticks "$2")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "wrk reported errors on port $1:" >&2; echo "$out" >&2; fi
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  awk -v r="$rps" -v n="$requests" -v t=$((after - before)) -v hz="$tick" \
    'BEGIN { printf "%s %.3f\n", r, t / hz * 1e6 / n }'
}

v_rps=() v_cpu=() n_rps=() n_cpu=() rps_ratio=() cpu_ratio=()
for run in $(seq 1 "$runs"); do
  read -r vr vc < <(load "$VELTO_PORT" "$VELTO_PID")
  read -r nr nc < <(load "$NGINX_PORT" "$worker")
  v_rps+=("$vr") v_cpu+=("$vc") n_rps+=("$nr") n_cpu+=("$nc")
  rps_ratio+=("$(ratio "$vr" "$nr")") cpu_ratio+=("$(ratio "$vc" "$nc")")
  echo "run $run: velto $vr req/s, $vc µs CPU/req; nginx $nr req/s, $nc µs CPU/req" >&2
done
echo "poll throughput velto/nginx: median ratio $(median "${rps_ratio[@]}") (velto $(median "${v_rps[@]}") req/s, nginx $(median "${n_rps[@]}") req/s, $runs runs; target >= 0.5)"
echo "poll CPU per request velto/nginx: median ratio $(median "${cpu_ratio[@]}") (velto $(median "${v_cpu[@]}") µs, nginx $(median "${n_cpu[@]}") µs; target <= 2)"
