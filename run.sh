#!/usr/bin/env bash
# Builds velto (installing what is missing) and runs it in the current directory.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/setup.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$root/build/velto"
