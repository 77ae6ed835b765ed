#!/usr/bin/env bash
# Builds velto (installing what is missing) and runs the whole test suite: the unit and
# end-to-end tests (ctest), then the suites that install tools of their own and need root:
# the OpenAPI check, velto-admin's metrics through a Prometheus parser, the several-instance
# test behind nginx, the test of the nginx front (TLS, credentials, known terminals, limits),
# the operator's page in headless Chromium against velto and velto-web, the Debian package's
# install test in a throwaway container, and a bounded run of every fuzz target.
# With --sanitize the unit and end-to-end tests run under AddressSanitizer and
# UndefinedBehaviorSanitizer (the fuzz targets always run under both).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build_dir=$root/build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
sanitize=no
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=yes
  build_dir=$root/build-sanitize
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
"$root/scripts/setup.sh" "$build_dir" "${cmake_args[@]}"
(cd "$build_dir" && ctest --output-on-failure -j2 --timeout 300)
[ "$sanitize" = yes ] && exit 0

# Each suite ends with its own "N passed, N failed" line; all of them run, then the first
# failure decides the exit status.
failed=()
for suite in tests/openapi/run.sh tests/admin/run.sh tests/shards/run.sh tests/front/run.sh tests/browser/run.sh tests/package/run.sh fuzz/run.sh; do
  echo "=== $suite"
  "$root/$suite" || failed+=("$suite")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
