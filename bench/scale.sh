#!/usr/bin/env bash
# How cost grows with the store: handshake, download of one terminal (a tenth of the store) and
# uploads (1,000 lines, then single punches) at 10,000, 100,000 and 1,000,000 stored records.
# Wall times of the whole request as curl sees it, medians of three; growth is relative to the
# 10,000-record store measured in the same run.
# Usage: bench/scale.sh
source "$(dirname "$0")/lib.sh"
bench_setup
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT
url=http://127.0.0.1:$VELTO_PORT

timed() { curl -s -o /dev/null -w '%{time_total}\n' "$@" | awk '{ printf "%.1f", $1 * 1000 }'; }

printf '%-10s %12s %12s %14s %12s\n' records handshake download upload-1000 upload-1
declare -A first
for count in 10000 100000 1000000; do
  store=$BUILD/bench-store.db
  [ "$count" = 1000000 ] || store=$BUILD/bench-store-$count.db
  make_store "$store" "$count"
  cp "$store" "$work/adms.db"
  start_velto "$work"
  hs=() dl=() one=()
  for i in 1 2 3; do
    hs+=("$(timed "$url/iclock/cdata?SN=SIM0000&pushver=2.4.1")")
    dl+=("$(timed "$url/records?sn=SIM0000&from=0&to=9999999999")")
    punches $((1800000000 + i * 60)) 1 >"$work/one"
    one+=("$(timed --data-binary @"$work/one" "$url/iclock/cdata?SN=SIM0007&table=ATTLOG")")
  done
  punches 1790000000 1000 >"$work/thousand"
  up=$(timed --data-binary @"$work/thousand" "$url/iclock/cdata?SN=SIM0007&table=ATTLOG")
  stop_velto
  row=("$(median "${hs[@]}")" "$(median "${dl[@]}")" "$up" "$(median "${one[@]}")")
  [ "$count" = 10000 ] && first=([0]=${row[0]} [1]=${row[1]} [2]=${row[2]} [3]=${row[3]})
  printf '%-10s' "$count"
  for k in 0 1 2 3; do printf ' %8s ms (%sx)' "${row[$k]}" "$(ratio "${row[$k]}" "${first[$k]}")"; done
  echo
done
