#!/usr/bin/env bash
# Installs what the build needs (Debian 12 packages) and builds velto.
# Usage: scripts/setup.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1
shift

"$root/scripts/need.sh" g++ cmake ninja-build pkg-config libboost1.81-dev libboost-program-options1.81-dev libsqlite3-dev sqlite3 \
  libgtest-dev libgmock-dev

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja "$@" >&2
fi
cmake --build "$build_dir" >&2
