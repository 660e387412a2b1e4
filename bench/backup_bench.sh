#!/usr/bin/env bash
# Benchmark of the command-line backup through the simulated phone: prints
# MB/s, files/s and the peak memory (from /usr/bin/time -v) of
#   1. a roll of mixed sizes, unshaped;
#   2. the same roll over a link shaped like USB 2 (40 MB/s, 1 ms);
#   3. a roll of many small files;
#   4. that roll again, with nothing new to copy.
# It never fails on a timing; it prints the figures and the goals beside them.
#
#   bench/backup_bench.sh [path/to/lumenbox] [--files N] [--total-mb M] [--small N]
#
# Defaults: 2000 files, about 2048 MB, 20000 small files. A quick run:
#   bench/backup_bench.sh build/release/lumenbox --files 200 --total-mb 200 --small 2000
# Use a build without sanitizers (scripts/build.sh release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/release/lumenbox
files=2000
total_mb=2048
small=20000
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --total-mb) total_mb=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) bin=$1; shift ;;
  esac
done
[[ -x $bin ]] || { echo "no program at $bin (build it with scripts/build.sh release)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package: time)" >&2; exit 2; }

work=$(mktemp -d /tmp/lumenbox-bench-XXXXXX)
sim_pid=""
stop_sim() {
  if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
trap 'stop_sim; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# A roll of mixed sizes adding up to about total_mb: mostly photos of 0.3 to
# 3 MB, some short clips, and a few long videos that take a good share.
make_mixed_roll() {
  /usr/bin/python3 - "$1" "$files" "$total_mb" <<'PY'
import os, random, sys
out, n, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024 * 1024
rng = random.Random(7)
kinds = []
for i in range(n):
    r = rng.random()
    if r < 0.02:
        kinds.append(("MOV", rng.uniform(20, 60)))
    elif r < 0.15:
        kinds.append(("MOV", rng.uniform(2, 8)))
    else:
        kinds.append((rng.choice(["HEIC", "JPG", "HEIC", "PNG"]), rng.uniform(0.3, 3)))
scale = total / sum(w for _, w in kinds)
block = os.urandom(8 * 1024 * 1024)
t0 = 1685577600
for i, (ext, w) in enumerate(kinds):
    roll = os.path.join(out, "DCIM", "%03dAPPLE" % (100 + i // 1000))
    os.makedirs(roll, exist_ok=True)
    path = os.path.join(roll, "IMG_%04d.%s" % (i + 1, ext))
    size = max(1, int(w * scale))
    with open(path, "wb") as f:
        f.write(i.to_bytes(8, "little"))  # every file different
        left = size - 8
        off = (i * 7919) % len(block)
        while left > 0:
            chunk = block[off:off + left]
            f.write(chunk)
            left -= len(chunk)
            off = 0
    os.utime(path, (t0 + i * 60, t0 + i * 60))
PY
}

# Each simulator start makes a new phone and a new trusted host, so each
# gets fresh state and home folders (a record kept from the last one would
# name a host this phone does not know).
sims=0
start_sim() { # media_root shaping
  local shaping=$2
  sims=$((sims + 1))
  export HOME=$work/home$sims XDG_CONFIG_HOME=$work/home$sims/.config XDG_CACHE_HOME=$work/home$sims/.cache
  export XDG_STATE_HOME=$work/home$sims/.state
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
  cat >"$work/scenario.json" <<JSON
{"phones": [{"UDID": "00008110-00BE0C4BE0C4BE0C", "DeviceName": "Bench", "media_root": "$1",
             "paired": {"pair_record_out": "pair.plist"}, "shaping": $shaping}]}
JSON
  rm -f "$work/ready"
  mkfifo "$work/ready"
  /usr/bin/python3 "$root/tests/sim/phonesim.py" --scenario "$work/scenario.json" --socket "$work/usbmuxd" \
    --state-dir "$work/state$sims" >"$work/ready" &
  sim_pid=$!
  timeout 60 head -n 1 "$work/ready" | grep -qx READY || { echo "the simulator did not start" >&2; exit 1; }
  export USBMUXD_SOCKET_ADDRESS=UNIX:$work/usbmuxd
}

# Runs one backup and prints its figures. Args: label, destination, bytes, count.
measure() {
  local label=$1 dest=$2 bytes=$3 count=$4
  /usr/bin/time -v -o "$work/time.txt" "$bin" -no-debug -quiet -layout flat -dest "$dest" >"$work/out.txt" 2>&1 || {
    echo "$label: the backup failed:" >&2
    cat "$work/out.txt" >&2
    exit 1
  }
  /usr/bin/python3 - "$label" "$bytes" "$count" "$work/time.txt" "$work/out.txt" <<'PY'
import re, sys
label, nbytes, count, timef, outf = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
t, out = open(timef).read(), open(outf).read()
wall = t.split("Elapsed (wall clock) time (h:mm:ss or m:ss):")[1].split()[0].split(":")
secs = sum(float(x) * 60 ** i for i, x in enumerate(reversed(wall)))
rss_mb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t).group(1)) / 1024
scan = re.search(r"scan finished in ([0-9hms]+)", out)
result = re.search(r"result: .*", out)
mb = nbytes / 1e6
print(f"{label}")
print(f"  {count} files, {mb:.1f} MB in {secs:.2f} s (wall, with opening and scanning"
      f"{', scan ' + scan.group(1) if scan else ''}): {mb / secs:.1f} MB/s, {count / secs:.0f} files/s;"
      f" peak memory {rss_mb:.1f} MB")
print(f"  {result.group(0) if result else '(no result line)'}")
PY
}

echo "== backup benchmark: $files files of about $total_mb MB, $small small files ($bin)"
make_mixed_roll "$work/mixed"
mixed_bytes=$(du -sb --apparent-size "$work/mixed/DCIM" | cut -f1)
mixed_count=$(find "$work/mixed/DCIM" -type f | wc -l)

start_sim "$work/mixed" null
measure "1. mixed roll, unshaped" "$work/dest1" "$mixed_bytes" "$mixed_count"
stop_sim
rm -rf "$work/dest1"

start_sim "$work/mixed" '"usb2"'
measure "2. mixed roll, shaped like USB 2 (40 MB/s, 1 ms; goal: at least 36 MB/s, peak under 100 MB)" \
  "$work/dest2" "$mixed_bytes" "$mixed_count"
stop_sim
rm -rf "$work/dest2" "$work/mixed"

/usr/bin/python3 "$root/tests/sim/build_roll.py" --out "$work/small" --files "$small" --rolls 10 --small \
  --no-thumbs --no-sqlite --live-pairs 0 --edits 0 >/dev/null
small_bytes=$(du -sb --apparent-size "$work/small/DCIM" | cut -f1)
small_count=$(find "$work/small/DCIM" -type f | wc -l)
start_sim "$work/small" null
measure "3. small files, unshaped" "$work/dest3" "$small_bytes" "$small_count"
measure "4. the same again, nothing new (goal: under 3 s plus the scan)" "$work/dest3" 0 "$small_count"
stop_sim
