#!/usr/bin/env bash
# Installs what the build needs, builds the two sanitized test builds and runs
# every test in each: build/test (AddressSanitizer and UndefinedBehaviorSanitizer)
# and build/tsan (ThreadSanitizer), after a short run of every fuzz target.
# Arguments go to both ctest runs.
# LUMENBOX_JOBS sets the number of parallel jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${LUMENBOX_JOBS:-$(nproc)}
tsan_labels='^(frame|protocol|library|worker|backup|discovery|media|service|app|sim)$'
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test
"$root/scripts/build.sh" tsan
# Every fuzz target for a short while (LUMENBOX_FUZZ_SECONDS each, at once
# across the cores); a longer run is `scripts/fuzz.sh 600`.
"$root/scripts/fuzz.sh" "${LUMENBOX_FUZZ_SECONDS:-20}"
status=0
echo "== test suite"
(cd "$root/build/test" && ctest --output-on-failure -j "$jobs" "$@") || status=1
# The ThreadSanitizer run covers the suites listed in tsan_labels. The window
# suite, and the one service test that opens the window in the program
# (RunUI), stay out: Qt hands work between its threads through atomics of its
# own that ThreadSanitizer cannot see. The media suite runs with libavcodec's
# and libavutil's own reports left out (tests/tsan_suppressions.cpp).
echo "== tsan suite"
(cd "$root/build/tsan" && ctest --output-on-failure -j "$jobs" -L "$tsan_labels" -E '^RunUI\.' "$@") || status=1
exit $status
