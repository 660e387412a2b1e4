#!/usr/bin/env bash
# Installs what the build needs, builds the sanitized test build, runs the
# fuzz targets briefly and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test
# Every fuzz target for a short while (LUMENBOX_FUZZ_SECONDS each, at once
# across the cores); a longer run is `scripts/fuzz.sh 600`.
"$root/scripts/fuzz.sh" "${LUMENBOX_FUZZ_SECONDS:-20}"
cd "$root/build/test"
ctest --output-on-failure -j "$(nproc)" "$@"
