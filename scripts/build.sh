#!/usr/bin/env bash
# Configures and builds into build/<kind> ("release" or "test": the test build
# has AddressSanitizer and UndefinedBehaviorSanitizer on).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMENBOX_SANITIZE=OFF -DLUMENBOX_BENCH=ON) ;;
  test) flags=(-DCMAKE_BUILD_TYPE=Debug -DLUMENBOX_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|test]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$root/build/$kind" -j "$(nproc)"
