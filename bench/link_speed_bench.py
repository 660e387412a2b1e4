#!/usr/bin/python3
"""How close the command-line backup comes to the link's limit.

Runs the real program against the simulated phone shaped like USB 2
(40 MB/s, 1 ms per request) and prints, per case, the copy phase's time,
MB/s, files/s, the AFC requests per file, and the link's idle time per file
counted in round trips, beside the link's own limit:

  1. 2,000 files of 50 KB
  2. 20,000 files of 50 KB
  3. 60 files of 1 to 5 MB
  4. a few large files (sparse on the phone's side, so they cost no disk there)

  bench/link_speed_bench.py [path/to/lumenbox] [--runs 3] [--cases 1,2,3,4]
      [--large-count 2] [--large-mb 1024]

Each case runs --runs times; the median run is printed with the others'
times beside it. Nothing here fails on a timing. Use a build without
sanitizers (RelWithDebInfo).
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BANDWIDTH = 40e6  # bytes per second of the "usb2" shaping
LATENCY = 0.001   # seconds per request of the "usb2" shaping
UDID = "00008110-00BE0C4BE0C4BE0D"


def make_roll(out, sizes, sparse=False):
    """One file per size under DCIM/100APPLE…, each with different bytes."""
    block = os.urandom(1 << 20)
    t0 = 1685577600
    for i, size in enumerate(sizes):
        roll = os.path.join(out, "DCIM", "%03dAPPLE" % (100 + i // 1000))
        os.makedirs(roll, exist_ok=True)
        ext = "MOV" if size > (8 << 20) else ("HEIC" if i % 3 else "JPG")
        path = os.path.join(roll, "IMG_%05d.%s" % (i + 1, ext))
        with open(path, "wb") as f:
            if sparse:
                f.write(i.to_bytes(8, "little"))
                f.truncate(size)
            else:
                off = (i * 7919) % (len(block) - 64)
                head = i.to_bytes(8, "little")
                left = size - len(head)
                f.write(head)
                while left > 0:
                    chunk = block[off:off + left]
                    f.write(chunk)
                    left -= len(chunk)
                    off = 0
        os.utime(path, (t0 + i * 60, t0 + i * 60))


class Sim:
    """The simulator serving one media root, shaped like USB 2."""

    def __init__(self, work, media):
        self.work = work
        self.state = tempfile.mkdtemp(dir=work, prefix="state-")
        self.home = tempfile.mkdtemp(dir=work, prefix="home-")
        scen = {"phones": [{"UDID": UDID, "DeviceName": "Bench", "media_root": media,
                            "paired": {"pair_record_out": os.path.join(self.state, "pair.plist")},
                            "shaping": "usb2"}]}
        self.socket = os.path.join(self.state, "usbmuxd")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tests/sim/phonesim.py"), "--scenario", json.dumps(scen),
             "--socket", self.socket, "--state-dir", self.state],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "READY":
            raise SystemExit("the simulator did not start")

    def env(self):
        e = dict(os.environ)
        e.update(HOME=self.home, XDG_CONFIG_HOME=self.home + "/.config", XDG_CACHE_HOME=self.home + "/.cache",
                 XDG_STATE_HOME=self.home + "/.state", USBMUXD_SOCKET_ADDRESS="UNIX:" + self.socket)
        return e

    def afc_requests(self):
        """AFC requests by operation, summed over the connections that ended."""
        total = {}
        with open(os.path.join(self.state, "events.jsonl")) as f:
            for line in f:
                ev = json.loads(line)
                if ev.get("event") == "afc.disconnect":
                    for op, n in (ev.get("requests") or {}).items():
                        total[op] = total.get(op, 0) + n
        return total

    def wait_disconnects(self, want, timeout=10):
        """Waits until `want` AFC connections have reported their end."""
        end = time.monotonic() + timeout
        path = os.path.join(self.state, "events.jsonl")
        while time.monotonic() < end:
            with open(path) as f:
                if sum('"afc.disconnect"' in line for line in f) >= want:
                    return
            time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def one_run(binary, work, media, nbytes, count):
    sim = Sim(work, media)
    dest = tempfile.mkdtemp(dir=work, prefix="dest-")
    log = os.path.join(work, "run.log")
    try:
        before = sim.afc_requests()
        cmd = [binary, "-log", log, "-quiet", "-layout", "flat", "-dest", dest]
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=sim.env())
        copy_start = None
        out = []
        for raw in p.stdout:
            line = raw.decode(errors="replace")
            out.append(line)
            if line.startswith("scan finished") and copy_start is None:
                copy_start = time.monotonic()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        t1 = time.monotonic()
        if p.returncode != 0 or copy_start is None:
            sys.stderr.write("".join(out))
            raise SystemExit("the backup failed")
        result = next((l.strip() for l in out if l.startswith("result:")), "(no result line)")
        # The AFC connections report their requests when they close.
        sim.wait_disconnects(1)
        reqs = sim.afc_requests()
        for k, v in before.items():
            reqs[k] = reqs.get(k, 0) - v
        return {"copy": t1 - copy_start, "wall": t1 - t0, "rss_mb": usage.ru_maxrss / 1024, "result": result,
                "requests": reqs, "cpu": usage.ru_utime + usage.ru_stime}
    finally:
        sim.stop()
        shutil.rmtree(dest, ignore_errors=True)
        shutil.rmtree(sim.state, ignore_errors=True)
        shutil.rmtree(sim.home, ignore_errors=True)


def report(label, runs, nbytes, count):
    runs = sorted(runs, key=lambda r: r["copy"])
    med = runs[len(runs) // 2]
    t = med["copy"]
    limit = nbytes / BANDWIDTH
    mb = nbytes / 1e6
    reqs = med["requests"]
    nreq = sum(reqs.values())
    file_reqs = {k: v for k, v in reqs.items() if k in ("FileOpen", "FileRead", "FileClose", "FileSeek")}
    idle = max(0.0, t - limit)
    print(label)
    print(f"  {count} files, {mb:.1f} MB; copy phase {t:.2f} s (runs: {', '.join('%.2f' % r['copy'] for r in runs)};"
          f" whole run {med['wall']:.2f} s)")
    print(f"  {mb / t:.1f} MB/s, {count / t:.0f} files/s; link limit {limit:.2f} s ({BANDWIDTH / 1e6:.0f} MB/s):"
          f" {100 * limit / t:.0f}% of the link")
    print(f"  AFC requests per file {nreq / count:.2f} ({', '.join('%s %d' % kv for kv in sorted(file_reqs.items()))});"
          f" link idle per file {1000 * idle / count:.2f} ms = {idle / LATENCY / count:.2f} round trips")
    print(f"  peak memory {med['rss_mb']:.1f} MB; program CPU {med['cpu']:.2f} s (whole run); {med['result']}")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build/release/lumenbox"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cases", default="1,2,3,4")
    ap.add_argument("--large-count", type=int, default=2)
    ap.add_argument("--large-mb", type=int, default=1024)
    args = ap.parse_args()
    if not os.access(args.binary, os.X_OK):
        raise SystemExit(f"no program at {args.binary}")
    cases = {int(c) for c in args.cases.split(",") if c}
    rng = random.Random(23)
    plan = [
        (1, "1. 2,000 × 50 KB, shaped like USB 2 (goal: under 3.6 s, at least 70% of the link)", [50_000] * 2000, False),
        (2, "2. 20,000 × 50 KB, shaped like USB 2 (goal: at least 70% of the link)", [50_000] * 20000, False),
        (3, "3. 60 mixed files of 1–5 MB, shaped like USB 2 (goal: at least 95% of the link)",
         [rng.randint(1_000_000, 5_000_000) for _ in range(60)], False),
        (4, f"4. {args.large_count} × {args.large_mb} MiB, shaped like USB 2 (stand-in for 26 × 4.5 GB;"
            " goal: at least 95% of the link)", [args.large_mb << 20] * args.large_count, True),
    ]
    print(f"== link-speed benchmark ({args.binary}); load {os.getloadavg()[0]:.2f}, {args.runs} run(s) per case")
    work = tempfile.mkdtemp(prefix="lumenbox-linkbench-")
    try:
        for num, label, sizes, sparse in plan:
            if num not in cases:
                continue
            media = os.path.join(work, "media")
            make_roll(media, sizes, sparse)
            runs = [one_run(args.binary, work, media, sum(sizes), len(sizes)) for _ in range(args.runs)]
            report(label, runs, sum(sizes), len(sizes))
            shutil.rmtree(media)
        print(f"load at the end {os.getloadavg()[0]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
