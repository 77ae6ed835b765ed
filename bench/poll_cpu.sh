#!/usr/bin/env bash
# CPU time per poll of two velto builds, side by side. 100 known terminals poll (each answered
# "OK"), velto pinned to two cores (taskset -c 0,1), the wrk load (1 thread, 50 connections,
# 8 s after 2 s of warm-up) on a third; the builds take turns, RUNS times each, each on a fresh
# store. Reported: each run's CPU time (utime+stime) per poll of both, and the median of the
# per-run ratios this build / the other. A comparison with one load generator and one core set,
# where bench/poll.sh's anchor (nginx) moves with the machine's load.
# Usage: bench/poll_cpu.sh OTHER-VELTO [RUNS]   (default 5; VELTO_CORES=0,1 and LOAD_CORE=2 move them)
source "$(dirname "$0")/lib.sh"
other=$1
runs=${2:-5}
bench_setup wrk
work=$(mktemp -d)
trap 'stop_velto; rm -rf "$work"' EXIT
tick=$(getconf CLK_TCK)
known_terminals_polls "$work/poll.lua"

# per_poll VELTO: one run; prints the CPU µs per poll.
per_poll() {
  rm -f "$work/adms.db"
  known_terminals_store "$work/adms.db"
  printf '#!/bin/sh\nexec taskset -c ${VELTO_CORES:-0,1} %s "$@"\n' "$1" >"$work/pinned"
  chmod +x "$work/pinned"
  VELTO_BIN=$work/pinned start_velto "$work"
  [ "$(curl -s "http://127.0.0.1:$VELTO_PORT/iclock/getrequest?SN=SIM0001")" = OK ] || {
    echo "a known terminal's poll was not answered OK" >&2; exit 1; }
  taskset -c "${LOAD_CORE:-2}" wrk -t1 -c50 -d2s -s "$work/poll.lua" "http://127.0.0.1:$VELTO_PORT" >/dev/null
  local before after out
  before=$(cpu_ticks "$VELTO_PID")
  out=$(taskset -c "${LOAD_CORE:-2}" wrk -t1 -c50 -d8s -s "$work/poll.lua" "http://127.0.0.1:$VELTO_PORT")
  after=$(cpu_ticks "$VELTO_PID")
  stop_velto
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "wrk reported errors:" >&2; echo "$out" >&2; fi
  awk -v n="$(awk '/requests in/ { print $1 }' <<<"$out")" -v t=$((after - before)) -v hz="$tick" \
    'BEGIN { printf "%.3f\n", t / hz * 1e6 / n }'
}

ratios=()
for run in $(seq 1 "$runs"); do
  o=$(per_poll "$other")
  m=$(per_poll "$BUILD/velto")
  ratios+=("$(ratio "$m" "$o")")
  echo "run $run: this build $m µs CPU per poll, the other $o µs"
done
echo "CPU per poll, this build / the other: median ratio $(median "${ratios[@]}") ($runs runs)"
