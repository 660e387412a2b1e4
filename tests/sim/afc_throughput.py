#!/usr/bin/python3
"""Measures how fast the simulator serves one AFC file (unshaped and shaped).

  /usr/bin/python3 tests/sim/afc_throughput.py [--mb 200] [--shaping usb2|wifi|none] [--chunk-mb 4]

Prints MB/s; a manual check that the simulator itself is never the bottleneck
of a benchmark (it should serve hundreds of MB/s unshaped) and that shaping
holds the configured rate. Not a test: nothing here fails on a speed.
"""

import argparse
import os
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simclient import Afc, SimProcess, first_device_id, open_service, read_record, recv_exact  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--chunk-mb", type=int, default=4)
    ap.add_argument("--shaping", default="none")
    args = ap.parse_args()
    media = tempfile.mkdtemp(prefix="afc-tp-")
    path = os.path.join(media, "DCIM", "100APPLE")
    os.makedirs(path)
    with open(os.path.join(path, "IMG_0001.MOV"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(args.mb):
            f.write(block)
    scen = {"phones": [{"UDID": "00008110-001A2B3C4D5E6F70", "media_root": media,
                        "paired": {"pair_record_out": "pr.plist"}, "shaping": args.shaping}]}
    try:
        with SimProcess(scen) as sim:
            rec = read_record(sim.path("pr.plist"))
            ld, s = open_service(sim, first_device_id(sim.socket), rec, "com.apple.afc")
            a = Afc(s)
            h = a.open("/DCIM/100APPLE/IMG_0001.MOV")
            chunk = args.chunk_mb << 20
            buf = memoryview(bytearray(chunk))
            total, start = 0, time.monotonic()
            while True:
                a.send(15, struct.pack("<QQ", h, chunk))
                n = struct.unpack_from("<Q", recv_exact(s, 40), 8)[0] - 40
                got = 0
                while got < n:
                    got += s.recv_into(buf[got:n])
                total += n
                if n == 0:
                    break
            dt = time.monotonic() - start
            print("%d MiB in %.2f s: %.1f MB/s (shaping %s, %d MiB reads)"
                  % (total >> 20, dt, total / dt / 1e6, args.shaping, args.chunk_mb))
            s.close()
            ld.close()
    finally:
        shutil.rmtree(media, ignore_errors=True)


if __name__ == "__main__":
    main()
