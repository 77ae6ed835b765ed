#!/usr/bin/env bash
# Validates docs/openapi.yaml and checks velto's real replies against it (check.mjs), with
# the npm packages pinned in package-lock.json installed into the build directory. velto
# runs in a private network namespace, so port 8081 of the host stays free. Needs root.
# Ends with the line "N passed, N failed".
# Usage: tests/openapi/run.sh [BUILD_DIR]   (default: build/, as ./test.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build_dir=${1:-$root/build}

"$root/scripts/need.sh" iproute2
command -v npm >/dev/null || "$root/scripts/need.sh" nodejs npm
"$root/scripts/setup.sh" "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Node resolves the packages from the directory of the script, so both live there.
deps=$build_dir/openapi-check
mkdir -p "$deps"
if ! cmp -s "$here/package-lock.json" "$deps/package-lock.json" || [ ! -d "$deps/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$deps/"
  (cd "$deps" && npm ci --no-audit --no-fund --loglevel=error) >&2
fi
cp "$here/check.mjs" "$deps/"

exec unshare -n sh -c 'ip link set lo up && exec node "$0" "$1" "$2"' \
  "$deps/check.mjs" "$root/docs/openapi.yaml" "$build_dir/velto"
