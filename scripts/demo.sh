#!/usr/bin/env bash
# Backs up a simulated iPhone from start to finish: builds a camera roll with
# real photos, videos, Live Photos and edits, serves it from the simulated
# phone (already trusting this computer), lists the phone, backs it up with
# live progress and a summary, then runs the backup again (nothing new is
# copied). Everything lives in one temporary folder; HOME and the XDG folders
# point into it, so the real home folder is never touched.
#
#   scripts/demo.sh [path/to/lumenbox]     (default: build/release/lumenbox, built if missing)
#
# LUMENBOX_DEMO_FILES sets the roll's size (default 48), LUMENBOX_DEMO_LARGE_MB
# the size of its four long videos (default 24); LUMENBOX_DEMO_KEEP=1 keeps the
# temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/lumenbox}
files=${LUMENBOX_DEMO_FILES:-48}
large_mb=${LUMENBOX_DEMO_LARGE_MB:-24}

if [[ ! -x $bin ]]; then
  echo "== building the program"
  "$root/scripts/build.sh" release
  bin=$root/build/release/lumenbox
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/lumenbox-demo-XXXXXX")
sim_pid=""
cleanup() {
  if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [[ ${LUMENBOX_DEMO_KEEP:-0} == 1 ]]; then
    echo "(kept $work)"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache XDG_STATE_HOME=$HOME/.local/state
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"

echo "== making a camera roll of $files items (photos, videos, Live Photos, edits; a few long videos) in $work/phone"
/usr/bin/python3 "$root/tests/sim/build_roll.py" --out "$work/phone" --files "$files" --rolls 2 \
  --live-pairs 3 --edits 3 --large-mb "$large_mb" --large-count 4 --manifest "$work/roll.json" >/dev/null

# One USB iPhone serving that roll, already paired with this computer: the
# multiplexer hands out its pair record, as the system's does after "Trust".
cat >"$work/scenario.json" <<'JSON'
{
  "phones": [{
    "UDID": "00008110-0012345678ABCDEF",
    "DeviceName": "Demo iPhone",
    "ProductType": "iPhone15,2",
    "connection": "USB",
    "media_root": "phone",
    "paired": {"pair_record_out": "pair-record.plist"},
    "shaping": "usb2"
  }]
}
JSON

echo "== starting the simulated iPhone"
mkfifo "$work/ready"
/usr/bin/python3 "$root/tests/sim/phonesim.py" --scenario "$work/scenario.json" \
  --socket "$work/usbmuxd" --state-dir "$work/state" >"$work/ready" &
sim_pid=$!
if ! timeout 30 head -n 1 "$work/ready" | grep -qx READY; then
  echo "the simulated iPhone did not start; its log:" >&2
  cat "$work/state/sim.log" >&2 || true
  exit 1
fi
export USBMUXD_SOCKET_ADDRESS=UNIX:$work/usbmuxd

dest=$work/backup
run() {
  echo
  echo "\$ lumenbox $*"
  "$bin" -log "$work/debug.log" "$@"
}

run -list
run -dest "$dest" -manifest "$work/manifest.csv"

echo
echo "== the backup is in $dest:"
(cd "$dest" && find . -type f ! -name '.*' | sort | head -n 20)
count=$(find "$dest" -type f ! -name '.*' | wc -l)
echo "   ... $count files, $(du -sh "$dest" | cut -f1) in all; the manifest is $work/manifest.csv"

echo
echo "== running the same backup again: everything is already there"
run -dest "$dest"

echo
echo "== done; the simulated iPhone is stopped and $work removed on exit"
