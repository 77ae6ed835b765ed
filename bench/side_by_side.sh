#!/usr/bin/env bash
# Runs one benchmark for another build and this one at the same time, each on cores of its own
# (the other build on 0-5, this one on 6-11) and in a network namespace of its own, so that
# whatever else the machine does falls on both alike. The outputs go to OUT-other.txt and
# OUT-this.txt. MODE:
#   lib  this build's scripts and helper programs for both; the other runs with
#        VELTO_BIN=OTHER/build/velto (every benchmark that starts velto through bench/lib.sh)
#   own  each build's own scripts and build directory (bench/growth.sh, bench/startup.sh)
#   two  as lib, with each velto pinned to two cores of its side (0,1 and 6,7), the load on
#        the side's other cores
# Usage: bench/side_by_side.sh OTHER-SOURCE-TREE MODE OUT BENCH [ARGS...]
#   e.g. bench/side_by_side.sh /tmp/old lib /tmp/iso-1 isolation
# OTHER-SOURCE-TREE is a checkout of the other build with its build/ directory built
# (scripts/setup.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo); stores that the scripts generate
# are generated once into this build's directory first when lib or two share them.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
other=$(cd "$1" && pwd) mode=$2 out=$3 bench=$4
shift 4
args=("$@")
run() {  # run SIDE CORES TREE [ENV...]
  local side=$1 cores=$2 tree=$3
  shift 3
  (cd "$tree" && env "$@" taskset -c "$cores" unshare -n sh -c \
    'ip link set lo up; exec bench/'"$bench"'.sh "$@"' sh "${args[@]}") >"$out-$side.txt" 2>&1
  echo "exit status $?" >>"$out-$side.txt"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pinned() {  # pinned CORES VELTO: a wrapper that runs VELTO on CORES
  printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$1" "$2" >"$work/velto-$1"
  chmod +x "$work/velto-$1"
  echo "$work/velto-$1"
}
case $mode in
  lib)
    run other 0-5 "$ROOT" VELTO_BIN="$other/build/velto" &
    run this 6-11 "$ROOT" &
    ;;
  own)
    run other 0-5 "$other" &
    run this 6-11 "$ROOT" &
    ;;
  two)
    run other 2-5 "$ROOT" VELTO_BIN="$(pinned 0,1 "$other/build/velto")" &
    run this 8-11 "$ROOT" VELTO_BIN="$(pinned 6,7 "$ROOT/build/velto")" &
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
wait
