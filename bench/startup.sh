#!/usr/bin/env bash
# The start-up pass over the store (building the index of live records) and the index's
# resident memory per punch, at 1,000,000 and 10,000,000 punches of 200 terminals. The
# anchor, measured in the same run on the same file: one handshake look-up the plain way
# (the handshake's statement, reading and sorting the terminal's records), which is what every
# handshake cost without the index. Medians of three builds; memory from the first.
# Usage: bench/startup.sh [COUNT...]   (default: 1000000 10000000; stores are kept in the build dir)
source "$(dirname "$0")/lib.sh"
bench_setup
ninja -C "$BUILD" velto-index-bench >/dev/null
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000000 10000000)

# make_terminal_store FILE COUNT: COUNT punches of 200 terminals, 30 s apart per terminal.
make_terminal_store() {
  generate_store "$1" "$2" "printf('SIM%04d', i % 200)" "CAST(1 + (i * 7919) % 500 AS TEXT)" \
    "1672531200 + (i / 200) * 30"
}

for count in "${counts[@]}"; do
  store=$BUILD/bench-terminals-$count.db
  make_terminal_store "$store" "$count"
  echo "== $count punches of 200 terminals"
  "$BUILD/velto-index-bench" "$store" SIM0005 | grep -v '^\s*$' | grep -v $'\33'
done
