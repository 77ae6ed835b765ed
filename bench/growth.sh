#!/usr/bin/env bash
# How request cost grows with the stored history. On stores of 10,000, 1,000,000 and 10,000,000
# punches of 200 terminals (bench/history.sh), velto is started on a fresh copy, left to finish
# its start-up work, and then timed on each request kind: handshake, poll answered "OK", 1-line
# and 1,000-line uploads of new punches, /records of one terminal for one day, and /records of
# one terminal's whole history. Whole requests as curl sees them (%{time_total}), medians of RUNS
# rounds (the kinds take turns within a round). Each size is printed against the 10,000-punch
# store measured in the same run, with 100,000,000 punches extrapolated from the per-punch growth
# between the smallest and the largest store.
#
# Start-up: "listening" is the time from exec to the first answer; "start-up work" the time
# until velto stops using CPU (checked every 100 ms: no CPU time for 5 checks running), which
# covers any pass over the store it makes in the background. Resident memory is read then.
#
# Usage: bench/growth.sh [RUNS]   (GROWTH_SIZES="10000 1000000" to measure fewer sizes)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/history.sh"
runs=${1:-5}
sizes=(${GROWTH_SIZES:-10000 1000000 10000000})
bench_setup
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT
url=http://127.0.0.1:$VELTO_PORT
kinds=(handshake poll upload-1 upload-1000 records-day records-all)

# start_measured DIR: starts velto in DIR; sets LISTEN_MS (exec to first answer), WORK_MS (exec
# until it went idle) and START_RSS_KIB (resident memory then).
start_measured() {
  local dir=$1 t0 last now same=0
  t0=$(date +%s%N)
  (cd "$dir" && TZ=UTC exec "$BUILD/velto" >"$dir/console.log" 2>"$dir/velto.log") &
  VELTO_PID=$!
  until curl -s -o /dev/null "$url/iclock/devicecmd"; do
    kill -0 "$VELTO_PID" 2>/dev/null || { echo "velto did not start" >&2; return 1; }
    sleep 0.01
  done
  LISTEN_MS=$(( ($(date +%s%N) - t0) / 1000000 ))
  last=$(cpu_ticks "$VELTO_PID")
  while [ "$same" -lt 5 ]; do
    sleep 0.1
    now=$(cpu_ticks "$VELTO_PID")
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; last=$now; fi
  done
  WORK_MS=$(( ($(date +%s%N) - t0) / 1000000 - 500 ))   # less the idle checks themselves
  START_RSS_KIB=$(rss_kib "$VELTO_PID")
}

# timed EXPECTED CURL-ARGS...: one request; prints its time in ms, fails unless the reply is
# 200 and its body starts with EXPECTED.
timed() {
  local expected=$1 out
  shift
  # curl opens its output file when the reply's first byte comes, inside the timed span:
  # truncating the last whole-history download there (10 MB at 10M punches) would cost
  # milliseconds that velto never spent.
  rm -f "$work/reply"
  out=$(curl -s -o "$work/reply" -w '%{http_code} %{time_total}' "$@")
  if [ "${out%% *}" != 200 ] || [ "$(head -c ${#expected} "$work/reply")" != "$expected" ]; then
    echo "unexpected reply (${out%% *}): $(head -c 200 "$work/reply")" >&2
    return 1
  fi
  awk -v t="${out#* }" 'BEGIN { printf "%.2f", t * 1000 }'
}

declare -A med rows listen work rss
for count in "${sizes[@]}"; do
  store=$(history_store "$count")
  end=$(history_end "$count")
  cp "$store" "$work/adms.db"
  sync
  start_measured "$work"
  listen[$count]=$LISTEN_MS work[$count]=$WORK_MS rss[$count]=$START_RSS_KIB
  # The last day that the store holds whole (the 10,000-punch store holds only part of one).
  day=$(( HISTORY_START + (count / HISTORY_PER_DAY > 0 ? count / HISTORY_PER_DAY - 1 : 0) * 86400 ))
  declare -A t=()
  for run in $(seq 1 "$runs"); do
    punches $((end + 3600 + run * 60)) 1 >"$work/one"
    punches $((end + 86400 * (1 + run))) 1000 >"$work/thousand"
    t[handshake]+=" $(timed 'GET OPTION FROM: SIM-0015' "$url/iclock/cdata?SN=SIM-0015&pushver=2.4.1")"
    # A poll 120 s after the last sync starts the next one; the one after it is answered "OK".
    timed '' "$url/iclock/getrequest?SN=SIM-0009" >/dev/null
    t[poll]+=" $(timed OK "$url/iclock/getrequest?SN=SIM-0009")"
    t[upload-1]+=" $(timed OK:1 --data-binary @"$work/one" "$url/iclock/cdata?SN=SIM-0007&table=ATTLOG")"
    t[upload-1000]+=" $(timed OK:1000 --data-binary @"$work/thousand" "$url/iclock/cdata?SN=SIM-0007&table=ATTLOG")"
    t[records-day]+=" $(timed '[{' "$url/records?sn=SIM-0013&from=$day&to=$((day + 86399))")"
    t[records-all]+=" $(timed '[{' "$url/records?sn=SIM-0011&from=0&to=9999999999")"
    [ "$run" = 1 ] && rows[$count]=$(grep -o '"ID":' "$work/reply" | wc -l)
    echo "$count punches, round $run done" >&2
  done
  for k in "${kinds[@]}"; do med[$k,$count]=$(median ${t[$k]}); done
  stop_velto
  rm -f "$work/adms.db" "$work/adms.db-journal"
done

first=${sizes[0]} last=${sizes[-1]}
# at100m VALUE_FIRST VALUE_LAST: straight-line extrapolation to 100,000,000 punches.
at100m() { awk -v a="$1" -v b="$2" -v n0="$first" -v n1="$last" \
  'BEGIN { printf "%.1f", a + (b - a) / (n1 - n0) * (100000000 - n0) }'; }

echo "machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg); $runs rounds, medians in ms"
printf '%-12s' kind
for c in "${sizes[@]}"; do printf ' %12s' "$c"; done
for c in "${sizes[@]:1}"; do printf ' %11s' "$c/$first"; done
printf ' %14s\n' "100M(on paper)"
for k in "${kinds[@]}"; do
  printf '%-12s' "$k"
  for c in "${sizes[@]}"; do printf ' %12s' "${med[$k,$c]}"; done
  for c in "${sizes[@]:1}"; do printf ' %10sx' "$(ratio "${med[$k,$c]}" "${med[$k,$first]}")"; done
  if [ "$k" = records-all ]; then printf ' %14s\n' "-"; else printf ' %14s\n' "$(at100m "${med[$k,$first]}" "${med[$k,$last]}")"; fi
done
printf '%-12s' "rows-all"
for c in "${sizes[@]}"; do printf ' %12s' "${rows[$c]}"; done
echo " (records of the whole-history download)"
printf '%-12s' "us/row-all"
for c in "${sizes[@]}"; do printf ' %12s' "$(awk -v t="${med[records-all,$c]}" -v r="${rows[$c]}" 'BEGIN { printf "%.2f", t * 1000 / r }')"; done
for c in "${sizes[@]:1}"; do
  printf ' %10sx' "$(awk -v a="${med[records-all,$c]}" -v ra="${rows[$c]}" -v b="${med[records-all,$first]}" -v rb="${rows[$first]}" \
    'BEGIN { printf "%.3f", (a / ra) / (b / rb) }')"
done
echo
printf '%-12s' "listening"
for c in "${sizes[@]}"; do printf ' %12s' "${listen[$c]}"; done
echo " ms from exec to the first answer"
printf '%-12s' "start-up"
for c in "${sizes[@]}"; do printf ' %12s' "${work[$c]}"; done
printf ' %14s' "$(at100m "${work[$first]}" "${work[$last]}")"
echo " ms from exec until velto went idle"
printf '%-12s' "rss-KiB"
for c in "${sizes[@]}"; do printf ' %12s' "${rss[$c]}"; done
printf ' %14s\n' "$(at100m "${rss[$first]}" "${rss[$last]}")"
awk -v a="${rss[$first]}" -v b="${rss[$last]}" -v n0="$first" -v n1="$last" \
  'BEGIN { printf "resident memory per stored punch: %.1f bytes ((RSS at %d - RSS at %d) / punch difference)\n", (b - a) * 1024 / (n1 - n0), n1, n0 }'
