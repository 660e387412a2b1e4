#!/usr/bin/python3
"""Load figures of the session service's HTTP API (prints, never fails on timing).

Usage: service_bench.py <lumenbox binary> [requests]

Starts window mode with a private home and no phone, reads the API address
from the banner and the token from the running-instance record, then:
  1. GET /api/settings with 16 connections over HTTP/1.1 keep-alive and h2c
     (h2load), requests per second and p99 latency from h2load's request log;
  2. the same while 50 event-stream clients are subscribed, one of which
     never reads;
  3. the time an event (a "state" published when another client joins) takes
     to reach a live subscriber while the stalled one is still connected.
"""
import json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time, http.client

def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * len(values) + 0.5)) - 1))
    return values[k]

def h2load(base, token, requests, h1, logdir):
    log = os.path.join(logdir, "h2load-%d.log" % time.monotonic_ns())
    args = ["h2load", "-n", str(requests), "-c", "16", "-m", "1", "--log-file", log,
            "-H", "X-Auth-Token: " + token, base + "api/settings"]
    if h1:
        args.insert(1, "--h1")
    out = subprocess.run(args, capture_output=True, text=True).stdout
    rps = 0.0
    for line in out.splitlines():
        if line.startswith("finished in"):
            rps = float(line.split(",")[1].split()[0])
        if line.startswith("requests:"):
            ok = line
    lat = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "200":
                lat.append(int(parts[2]) / 1000.0)  # microseconds -> ms
    return rps, percentile(lat, 99), len(lat)

class reader(threading.Thread):
    """An event-stream client that reads every event and notes when "state" arrives."""
    def __init__(self, port, token):
        super().__init__(daemon=True)
        self.port, self.token = port, token
        self.states = []
        self.ready = threading.Event()
        self.stop = False
    def run(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request("GET", "/api/events?t=" + self.token)
        r = c.getresponse()
        name = None
        while not self.stop:
            line = r.fp.readline()
            if not line:
                return
            line = line.decode().rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: "):
                if name == "state":
                    self.states.append(time.perf_counter())
                    self.ready.set()

def stalled(port, token):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /api/events?t=%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % token).encode())
    return s

def join_and_leave(port, token):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /api/events?t=%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % token).encode())
    s.recv(1)
    s.close()

def main():
    binary = sys.argv[1]
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    home = tempfile.mkdtemp(prefix="lumenbox-bench-")
    os.makedirs(home + "/run", mode=0o700)
    # The window opens off screen; its single-instance lock lives in a runtime folder of our own.
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/cfg", XDG_CACHE_HOME=home + "/cache",
               XDG_RUNTIME_DIR=home + "/run", QT_QPA_PLATFORM="offscreen",
               USBMUXD_SOCKET_ADDRESS="UNIX:" + home + "/no-usbmuxd", DROVELIN_SETTINGS="")
    proc = subprocess.Popen([binary, "-no-debug"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        base = None
        for line in proc.stdout:
            if line.startswith("API: "):
                base = line[5:].strip()
                break
        record = json.load(open(home + "/cfg/LumenBox/instance.json"))
        token = record["uiUrl"].split("?t=")[1]
        port = int(base.rstrip("/").rsplit(":", 1)[1])

        print("GET /api/settings, 16 connections, %d requests" % requests)
        for label, h1 in (("HTTP/1.1 keep-alive", True), ("h2c", False)):
            rps, p99, n = h2load(base, token, requests, h1, home)
            print("  %-22s %9.0f req/s   p99 %6.2f ms   (%d answered)" % (label, rps, p99, n))

        stall = stalled(port, token)
        live = [reader(port, token) for _ in range(49)]
        for r in live:
            r.start()
        for r in live:
            r.ready.wait(10)
        # Fill the stalled client's socket and queue with join/leave events.
        for _ in range(300):
            join_and_leave(port, token)
        print("the same with 50 event-stream clients subscribed, one stalled")
        for label, h1 in (("HTTP/1.1 keep-alive", True), ("h2c", False)):
            rps, p99, n = h2load(base, token, requests, h1, home)
            print("  %-22s %9.0f req/s   p99 %6.2f ms   (%d answered)" % (label, rps, p99, n))

        probe = live[0]
        lat = []
        for _ in range(200):
            before = len(probe.states)
            t0 = time.perf_counter()
            join_and_leave(port, token)
            deadline = time.time() + 5
            while len(probe.states) <= before and time.time() < deadline:
                time.sleep(0.0002)
            if len(probe.states) > before:
                lat.append((probe.states[before] - t0) * 1000.0)
        print("event delivery to a live subscriber while one is stalled (%d events)" % len(lat))
        print("  median %.2f ms   p99 %.2f ms   max %.2f ms" %
              (statistics.median(lat), percentile(lat, 99), max(lat)))
        stall.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)

if __name__ == "__main__":
    main()
