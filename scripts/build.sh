#!/usr/bin/env bash
# Configures and builds into build/<kind>: "release", "test" (AddressSanitizer
# and UndefinedBehaviorSanitizer on) or "tsan" (ThreadSanitizer on).
# LUMENBOX_JOBS sets the number of parallel jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMENBOX_SANITIZE=OFF -DLUMENBOX_BENCH=ON) ;;
  test) flags=(-DCMAKE_BUILD_TYPE=Debug -DLUMENBOX_SANITIZE=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug -DLUMENBOX_SANITIZE=OFF -DLUMENBOX_TSAN=ON) ;;
  *) echo "usage: $0 [release|test|tsan]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$root/build/$kind" -j "${LUMENBOX_JOBS:-$(nproc)}"
