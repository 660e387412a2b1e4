"""The simulator process: listeners, phones, timeline, control channel."""

import argparse
import json
import logging
import os
import signal
import socket
import sys
import tempfile
import threading
import time
import uuid

from . import certs
from . import scenario as scenario_mod
from .bonjour import Advertiser
from .afc import AfcConn
from .events import EventLog
from .faults import FaultSet
from .lockdown import LockdownConn
from .phone import LOCKDOWN_PORT, MuxEntry, Phone
from .services import serve_crash_mover, serve_heartbeat, serve_syslog
from .stream import Stream, StreamClosed
from .usbmux import MuxClient, MuxServer, attached_message

log = logging.getLogger("phonesim")


def keys_needed(scen):
    """How many keys the scenario's set-up takes: one per phone, a root and a
    host key per pre-paired host, two more for a host the phone remembers
    with other certificates."""
    n = 0
    for cfg in scen.phones:
        n += 1
        for h in cfg.paired_hosts:
            n += 4 if h["phone_state"] == "stale" else 2
    return n


class Simulator:
    def __init__(self, scen, state_dir, socket_path, tcp_port=None):
        self.scenario = scen
        self.state_dir = state_dir
        self.socket_path = socket_path
        self.tcp_port = tcp_port
        self.stop_event = threading.Event()
        self._phones_json_lock = threading.Lock()
        self.events = EventLog(os.path.join(state_dir, "events.jsonl"))
        self.buid = scen.buid or str(uuid.uuid4()).upper()
        self.mux_faults = FaultSet(scen.fault_descs, self.events, None)
        certs.warm_pool(keys_needed(scen))
        self.phones = [Phone(cfg, self) for cfg in scen.phones]
        self.mux = MuxServer(self)
        self._ids_lock = threading.Lock()
        self._next_device_id = 1
        self._sockets = []
        self._threads = []

    # ---- set-up --------------------------------------------------------

    def new_device_id(self, wanted=0):
        with self._ids_lock:
            used = {e.device_id for p in self.phones for e in p.entries}
            if wanted and wanted not in used:
                self._next_device_id = max(self._next_device_id, wanted + 1)
                return wanted
            while self._next_device_id in used:
                self._next_device_id += 1
            n = self._next_device_id
            self._next_device_id += 1
            return n

    def _make_entries(self, phone, fresh):
        """The phone's lines in the device list; fresh ones get new device ids."""
        cfg = phone.cfg
        old = {e.conn_type: e.device_id for e in phone.entries}
        types = {"USB": ["USB"], "Network": ["Network"], "USB+Network": ["USB", "Network"]}[cfg.connection]
        phone.entries = []
        entries = []
        for t in types:
            if t in old and not fresh:
                did = old[t]
            else:
                wanted = 0
                if not old:
                    wanted = cfg.device_id if (t == "USB" or cfg.connection == "Network") else cfg.network_device_id
                did = self.new_device_id(wanted)
            entries.append(MuxEntry(phone, t, did))
        phone.entries = entries

    def setup(self):
        for r_id, path in self.scenario.pair_records.items():
            with open(path, "rb") as f:
                self.mux.pair_records.put(r_id, f.read(), announce=False)
        for phone in self.phones:
            phone.provision_hosts(self.mux.pair_records)
            self._make_entries(phone, fresh=False)
            if phone.attached and phone.cfg.listen:
                self._open_lockdown_listener(phone)
        # The multiplexer socket.
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        os.makedirs(os.path.dirname(os.path.abspath(self.socket_path)), exist_ok=True)
        us = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        us.bind(self.socket_path)
        us.listen(128)
        self._sockets.append(us)
        self._spawn(self._accept_loop, us, "unix", name="mux-unix")
        if self.tcp_port is not None:
            ts = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            ts.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ts.bind(("127.0.0.1", self.tcp_port))
            ts.listen(128)
            self.tcp_port = ts.getsockname()[1]
            self._sockets.append(ts)
            self._spawn(self._accept_loop, ts, "tcp", name="mux-tcp")
        self._start_control()
        self.advertiser = Advertiser(self)
        self.advertiser.start()
        for phone in self.phones:
            for at_ms, action in phone.cfg.timeline:
                t = threading.Timer(at_ms / 1000.0, self._timeline_action, args=(phone, action))
                t.daemon = True
                t.start()
        self.write_phones_json()

    def _spawn(self, fn, *args, name=None):
        t = threading.Thread(target=fn, args=args, name=name, daemon=True)
        t.start()
        self._threads.append(t)
        return t

    def _open_lockdown_listener(self, phone):
        addr, port = phone.cfg.listen
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((addr, port))
        ls.listen(64)
        phone.lockdown_listener = ls
        phone.listen_port = ls.getsockname()[1]
        self._spawn(self._direct_accept_loop, phone, ls, name="ld-%s" % addr)

    # ---- accepting -----------------------------------------------------

    def _accept_loop(self, ls, transport):
        while not self.stop_event.is_set():
            try:
                sock, _ = ls.accept()
            except OSError:
                return
            client = MuxClient(self.mux, sock, transport)
            threading.Thread(target=client.run, name="mux-client", daemon=True).start()

    def _direct_accept_loop(self, phone, ls):
        while not self.stop_event.is_set():
            try:
                sock, peer = ls.accept()
            except OSError:
                return
            stream = Stream(sock, link=phone.link, label="direct")
            threading.Thread(target=self.serve_port, args=(phone, "lockdown", stream, "tcp", "Network"),
                             name="ld-direct", daemon=True).start()

    def accept_service_loop(self, phone, sp):
        while not self.stop_event.is_set():
            try:
                sock, _ = sp.listener.accept()
            except OSError:
                return
            target = phone.claim_port(sp.port)
            if target is None:
                sock.close()
                continue
            stream = Stream(sock, link=phone.link, label="service")
            threading.Thread(target=self.serve_port, args=(phone, target, stream, "tcp", "Network"),
                             name="svc", daemon=True).start()

    # ---- ports and services -------------------------------------------

    def resolve_port(self, phone, port):
        if port == LOCKDOWN_PORT:
            return "lockdown"
        return phone.claim_port(port)

    def serve_port(self, phone, target, stream, via, conn_type):
        phone.register_stream(stream)
        try:
            if target == "lockdown":
                LockdownConn(phone, stream, via, conn_type).run()
                return
            sp = target
            self.events.emit("service.connect", phone=phone.udid, service=sp.name, port=sp.port,
                             ssl=sp.ssl, via=via)
            if sp.ssl:
                host = phone.hosts.get(sp.host_id)
                if host is None:
                    return
                conn = LockdownConn(phone, stream, via, conn_type)
                if not conn.start_tls(host, sp.name):
                    return
            if sp.name == "com.apple.afc":
                AfcConn(phone, stream, phone.cfg.media_root, "afc", self.scenario.log_afc_requests).run()
            elif sp.name == "com.apple.crashreportcopymobile":
                AfcConn(phone, stream, phone.cfg.crash_root, "crash_afc", self.scenario.log_afc_requests).run()
            elif sp.name == "com.apple.mobile.heartbeat":
                serve_heartbeat(phone, stream)
            elif sp.name == "com.apple.syslog_relay":
                serve_syslog(phone, stream)
            elif sp.name == "com.apple.crashreportmover":
                serve_crash_mover(phone, stream)
        except (StreamClosed, OSError) as e:
            log.debug("%s: connection ended: %s", phone.udid, e)
        except Exception:
            log.exception("%s: service failed", phone.udid)
            self.events.emit("sim.error", phone=phone.udid, where=str(target))
        finally:
            phone.unregister_stream(stream)
            stream.close()

    # ---- attach / detach -----------------------------------------------

    def attach(self, phone):
        # The multiplexer's lock is held from the change to the broadcast, so a
        # Listen that comes in between cannot announce the phone a second time.
        with self.mux.lock:
            with phone.lock:
                if phone.attached:
                    return False
                self._make_entries(phone, fresh=phone.cfg.new_device_id_on_reattach)
                phone.attached = True
                entries = list(phone.entries)
            if phone.cfg.listen:
                try:
                    self._open_lockdown_listener(phone)
                except OSError as e:
                    log.warning("cannot listen again for %s: %s", phone.udid, e)
            for e in entries:
                self.mux.broadcast(attached_message(e))
                self.events.emit("usbmux.event", phone=phone.udid, message="Attached", device_id=e.device_id,
                                 connection=e.conn_type)
        self.write_phones_json()
        return True

    def detach(self, phone):
        with phone.lock:
            if not phone.attached:
                return False
            phone.attached = False
            entries = list(phone.entries)
        if phone.lockdown_listener is not None:
            try:
                phone.lockdown_listener.close()
            except OSError:
                pass
            phone.lockdown_listener = None
        phone.close_ports()
        for e in entries:
            self.mux.broadcast({"MessageType": "Detached", "DeviceID": e.device_id})
            self.events.emit("usbmux.event", phone=phone.udid, message="Detached", device_id=e.device_id,
                             connection=e.conn_type)
        phone.drop_all_streams()
        self.write_phones_json()
        return True

    def _timeline_action(self, phone, action):
        if self.stop_event.is_set():
            return
        if action == "attach":
            self.attach(phone)
        elif action == "detach":
            self.detach(phone)
        elif action == "paired":
            for e in phone.entries:
                self.mux.broadcast({"MessageType": "Paired", "DeviceID": e.device_id})
                self.events.emit("usbmux.event", phone=phone.udid, message="Paired", device_id=e.device_id)

    # ---- state files ---------------------------------------------------

    def write_phones_json(self):
        # A control command and a timeline action may both rewrite the file
        # through the one temporary file: one at a time, each with the state
        # as it is when its turn comes.
        with self._phones_json_lock:
            data = {"socket": self.socket_path, "tcp_port": self.tcp_port, "buid": self.buid,
                    "state_dir": self.state_dir, "phones": [p.info() for p in self.phones]}
            path = os.path.join(self.state_dir, "phones.json")
            tmp = path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(data, f, indent=2)
                f.write("\n")
            os.replace(tmp, path)

    # ---- control channel -----------------------------------------------

    def _start_control(self):
        path = os.path.join(self.state_dir, "control.sock")
        if len(path) > 100:
            return  # too long for a Unix socket address; the channel is optional
        if os.path.exists(path):
            os.unlink(path)
        cs = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        cs.bind(path)
        cs.listen(8)
        self._sockets.append(cs)
        self._spawn(self._control_loop, cs, name="control")

    def _control_loop(self, cs):
        while not self.stop_event.is_set():
            try:
                sock, _ = cs.accept()
            except OSError:
                return
            threading.Thread(target=self._control_client, args=(sock,), daemon=True).start()

    def _control_client(self, sock):
        f = sock.makefile("rwb")
        try:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    reply = self.control(json.loads(line))
                except Exception as e:
                    reply = {"ok": False, "error": str(e)}
                f.write(json.dumps(reply).encode() + b"\n")
                f.flush()
        except OSError:
            pass
        finally:
            try:
                f.close()
                sock.close()
            except OSError:
                pass

    def phone_by_udid(self, udid):
        for p in self.phones:
            if udid in (None, p.udid):
                return p
        raise KeyError("no phone %s" % udid)

    def control(self, cmd):
        """One control command (a JSON object with "cmd"); returns the reply object."""
        c = cmd.get("cmd")
        self.events.emit("control", command=c, phone=cmd.get("udid"))
        if c == "ping":
            return {"ok": True}
        if c == "phones":
            return {"ok": True, "phones": [p.info() for p in self.phones]}
        phone = self.phone_by_udid(cmd.get("udid"))
        if c == "attach":
            return {"ok": True, "changed": self.attach(phone)}
        if c == "detach":
            return {"ok": True, "changed": self.detach(phone)}
        if c == "add_fault":
            f = phone.faults.add(cmd["fault"]) if cmd.get("udid") or not cmd.get("mux") else self.mux_faults.add(cmd["fault"])
            return {"ok": True, "index": f.index}
        if c == "clear_faults":
            phone.faults.clear()
            return {"ok": True}
        if c == "set_shaping":
            sh = scenario_mod.shaping_of(cmd.get("shaping"))
            phone.link.set(sh["bandwidth"], sh["latency_ms"])
            return {"ok": True, "shaping": sh}
        if c == "set_value":
            with phone.lock:
                target = phone.values if cmd.get("domain") is None else phone.domains.setdefault(cmd["domain"], {})
                if cmd.get("value") is None:
                    target.pop(cmd["key"], None)
                else:
                    target[cmd["key"]] = cmd["value"]
            return {"ok": True}
        if c == "drop_connections":
            phone.drop_all_streams()
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % c}

    # ---- shutdown ------------------------------------------------------

    def shutdown(self):
        self.stop_event.set()
        advertiser = getattr(self, "advertiser", None)
        if advertiser is not None:
            try:
                advertiser.stop()
            except Exception as e:  # the process is ending either way
                log.warning("bonjour: stopping the announcements failed: %s", e)
        for s in self._sockets:
            try:
                s.close()
            except OSError:
                pass
        for phone in self.phones:
            if phone.lockdown_listener is not None:
                try:
                    phone.lockdown_listener.close()
                except OSError:
                    pass
            phone.close_ports()
            phone.drop_all_streams()
        with self.mux.lock:
            listeners = list(self.mux.listeners)
        for c in listeners:
            c.stream.shutdown()
        try:
            os.unlink(self.socket_path)
        except OSError:
            pass
        self.events.emit("sim.stopped")
        self.events.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Simulated iPhone(s) behind a USB multiplexer socket.")
    ap.add_argument("--scenario", required=True, help="scenario file (JSON), or JSON text")
    ap.add_argument("--socket", required=True, help="path of the multiplexer Unix socket to create")
    ap.add_argument("--tcp-port", type=int, default=None,
                    help="also serve the multiplexer on 127.0.0.1:PORT (0 = any free port)")
    ap.add_argument("--state-dir", default=None, help="folder for events.jsonl, phones.json, pair records, logs")
    ap.add_argument("--verbose", "-v", action="store_true", help="debug logging")
    args = ap.parse_args(argv)

    state_dir = args.state_dir or tempfile.mkdtemp(prefix="phonesim-")
    os.makedirs(state_dir, exist_ok=True)
    handler = logging.FileHandler(os.path.join(state_dir, "sim.log")) if args.state_dir else logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(threadName)s %(levelname)s %(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.DEBUG if args.verbose else logging.INFO)
    if args.state_dir is None:
        print("phonesim: state dir %s" % state_dir, file=sys.stderr)

    try:
        scen = scenario_mod.load(args.scenario)
    except (scenario_mod.ScenarioError, ValueError, OSError) as e:
        print("phonesim: bad scenario: %s" % e, file=sys.stderr)
        return 2

    sim = Simulator(scen, state_dir, args.socket, args.tcp_port)
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        sim.setup()
    except OSError as e:
        print("phonesim: cannot start: %s" % e, file=sys.stderr)
        sim.shutdown()
        return 1
    sim.events.emit("sim.ready", socket=args.socket, tcp_port=sim.tcp_port,
                    phones=[p.udid for p in sim.phones])
    log.info("ready on %s (%d phones)", args.socket, len(sim.phones))
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    while not stop.wait(0.5):
        pass
    sim.shutdown()
    log.info("stopped")
    return 0
