#!/usr/bin/env bash
# Installs what the build needs, builds the program and runs its main job: a
# complete backup of a simulated iPhone (no phone needed), with live progress
# and a summary, then the same backup again with nothing new to copy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
"$root/scripts/demo.sh" "$root/build/release/lumenbox"
