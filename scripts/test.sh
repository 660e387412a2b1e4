#!/usr/bin/env bash
# Installs what the build needs, builds the two sanitized test builds and runs
# every test in each: build/test (AddressSanitizer and UndefinedBehaviorSanitizer)
# and build/tsan (ThreadSanitizer). Arguments go to both ctest runs.
# LUMENBOX_JOBS sets the number of parallel jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${LUMENBOX_JOBS:-$(nproc)}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test
"$root/scripts/build.sh" tsan
status=0
for kind in test tsan; do
  echo "== $kind suite"
  (cd "$root/build/$kind" && ctest --output-on-failure -j "$jobs" "$@") || status=1
done
exit $status
