#!/usr/bin/env bash
# The operator's page in a real browser: velto, velto-web on the same store, simulated
# terminals (one left silent, one punch with markup for an employee number) and headless
# Chromium driven by Selenium, all in a network namespace of its own. Checks the terminals
# table against the store, the silent terminals flagged, sorting and filtering, the chart's
# figures, the day of a terminal and of an employee, the CSV link, that text from terminals is
# shown as text with no script run, and the page under a path prefix as the front publishes
# it; saves a screenshot under the build directory (build/browser/page.png). Needs root;
# installs what it needs.
# Ends with the line "N passed, N failed"; exit status 1 when a check failed.
# usage: tests/browser/run.sh [BUILD_DIR]   (default: build/, as ./test.sh)
# VELTO_CHROMIUM and VELTO_CHROMEDRIVER name other browser and driver binaries than those on
# PATH; VELTO_KEEP_WORK=1 keeps the work directory (store, logs, browser profile).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-${VELTO_BUILD_DIR:-$ROOT/build}}
export TZ=UTC  # velto, the simulator, the browser and the store's counts share one zone

"$ROOT/scripts/setup.sh" "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$ROOT/scripts/need.sh" chromium chromium-driver python3-selenium iproute2

NS=vbr$$
trap 'ip netns del "$NS" 2>/dev/null || true' EXIT
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
# Debian's python3, where python3-selenium is installed, whatever else is first on PATH.
ip netns exec "$NS" /usr/bin/python3 "$ROOT/tests/browser/page_test.py" --root "$ROOT" --build "$BUILD"
