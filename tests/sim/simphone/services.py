"""Small phone services: heartbeat, syslog relay, crash-report mover."""

import logging
import struct
import threading
import time

from . import plistio
from .stream import StreamClosed

log = logging.getLogger("phonesim")


def serve_heartbeat(phone, stream):
    """Sends Marco every interval and records the Polo answers.

    A reader thread collects the host's messages; the sender runs here.
    """
    cfg = phone.cfg.heartbeat
    events = phone.events
    udid = phone.udid
    interval = cfg["interval_ms"] / 1000.0
    done = threading.Event()
    state = {"marcos": 0, "polos": 0, "last_polo_for": 0}
    lock = threading.Lock()

    if phone.faults.fire("heartbeat", kinds=("silence",)) is not None:
        events.emit("heartbeat.connect", phone=udid, silenced=True)
        stream.drain_until_closed()
        return

    def reader():
        try:
            while True:
                (n,) = struct.unpack(">I", stream.recv_exact(4))
                if n == 0 or n > (1 << 20):
                    break
                msg = plistio.loads(stream.recv_exact(n))
                cmd = msg.get("Command") if isinstance(msg, dict) else None
                with lock:
                    if cmd == "Polo":
                        state["polos"] += 1
                        state["last_polo_for"] = state["marcos"]
                events.emit("heartbeat.polo" if cmd == "Polo" else "heartbeat.message", phone=udid,
                            command=cmd, label=msg.get("Label") if isinstance(msg, dict) else None,
                            count=state["polos"])
        except (StreamClosed, OSError, ValueError):
            pass
        finally:
            done.set()

    events.emit("heartbeat.connect", phone=udid, interval_ms=cfg["interval_ms"])
    threading.Thread(target=reader, name="hb-reader", daemon=True).start()
    missed_limit = cfg["close_after_missed"]
    try:
        if cfg["first_delay_ms"] > 0 and _wait(phone, done, cfg["first_delay_ms"] / 1000.0):
            return
        while not done.is_set():
            if phone.faults.fire("heartbeat", kinds=("close",)) is not None:
                break
            with lock:
                state["marcos"] += 1
                n = state["marcos"]
                missed = n - 1 - state["last_polo_for"]
            if missed_limit and missed >= missed_limit:
                events.emit("heartbeat.missed", phone=udid, missed=missed)
                break
            body = plistio.dumps({"Command": "Marco", "Interval": max(1, int(round(interval))),
                                  "SupportsSleepyTime": True}, phone.cfg.lockdown["plist_format"])
            stream.sendall(struct.pack(">I", len(body)) + body)
            events.emit("heartbeat.marco", phone=udid, count=n)
            if _wait(phone, done, interval):
                break
    except (StreamClosed, OSError):
        pass
    finally:
        events.emit("heartbeat.disconnect", phone=udid, marcos=state["marcos"], polos=state["polos"])


def _wait(phone, done, seconds):
    """Sleeps; True when the connection ended or the simulator stops meanwhile."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return done.is_set()
        if done.wait(min(left, 0.05)) or phone.stop_event.is_set():
            return True


def syslog_chunks(cfg):
    """The relay's byte chunks: each message ends with a line feed and a NUL."""
    if cfg["chunks"] is not None:
        return [c.encode("utf-8") if isinstance(c, str) else bytes(c) for c in cfg["chunks"]]
    out = []
    for i, line in enumerate(cfg["lines"]):
        stamp = time.strftime("%b %d %H:%M:%S", time.localtime())
        text = "%s %s %s(UIKitCore)[%d] <Notice>: %s\n" % (stamp, cfg["hostname"], cfg["process"],
                                                            100 + i, line)
        out.append(text.encode("utf-8") + b"\0")
    return out


def serve_syslog(phone, stream):
    cfg = phone.cfg.syslog
    events = phone.events
    if phone.faults.fire("syslog", kinds=("silence",)) is not None:
        events.emit("syslog.connect", phone=phone.udid, silenced=True)
        stream.drain_until_closed()
        return
    events.emit("syslog.connect", phone=phone.udid)
    closed = threading.Event()

    def watch():
        stream.drain_until_closed()
        closed.set()

    threading.Thread(target=watch, name="syslog-watch", daemon=True).start()
    sent = 0
    try:
        while True:
            for chunk in syslog_chunks(cfg):
                if closed.is_set() or phone.stop_event.is_set():
                    return
                stream.sendall(chunk)
                sent += 1
                if cfg["delay_ms"] > 0 and _wait(phone, closed, cfg["delay_ms"] / 1000.0):
                    return
            events.emit("syslog.sent", phone=phone.udid, chunks=sent)
            if not cfg["repeat"]:
                break
            if _wait(phone, closed, max(cfg["delay_ms"], 100) / 1000.0):
                return
        if cfg["close_after"]:
            return
        while not closed.wait(0.1):
            if phone.stop_event.is_set():
                return
    except (StreamClosed, OSError):
        pass
    finally:
        events.emit("syslog.disconnect", phone=phone.udid, chunks=sent)


def serve_crash_mover(phone, stream):
    """Tells the host that the crash reports have been moved ("ping"), then waits."""
    phone.events.emit("crashmover.connect", phone=phone.udid)
    try:
        stream.sendall(b"ping")
        stream.drain_until_closed()
    except OSError:
        pass
