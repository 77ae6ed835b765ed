#!/usr/bin/env bash
# Builds the Debian package of velto (installing what the build needs) and prints its path.
# Usage: scripts/package.sh [BUILD_DIR]   (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
"$root/scripts/need.sh" dpkg-dev file
"$root/scripts/setup.sh" "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --target package >&2
ls -t "$build_dir"/velto_*.deb | head -n 1
