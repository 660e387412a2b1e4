"""The USB multiplexer socket: device list, events, pair records, tunnels."""

import logging
import os
import plistlib
import struct
import threading

from . import plistio
from .stream import Stream, StreamClosed

log = logging.getLogger("phonesim")

HEADER = struct.Struct("<IIII")
TYPE_RESULT = 1
TYPE_CONNECT = 2
TYPE_LISTEN = 3
TYPE_PLIST = 8

RESULT_OK = 0
RESULT_BADCOMMAND = 1
RESULT_BADDEV = 2
RESULT_CONNREFUSED = 3
RESULT_BADVERSION = 6

MAX_MESSAGE = 4 << 20
MUX_FAULTS = ("silence", "stall", "close", "close_mid_reply", "oversized_length", "result",
              "refuse_connect")


class PairRecordStore:
    """The multiplexer's pair records, by record id (UDID or serial)."""

    def __init__(self, folder, events, on_saved=None):
        self.folder = folder
        self.events = events
        self.on_saved = on_saved
        self.lock = threading.Lock()
        self.records = {}
        os.makedirs(folder, exist_ok=True)

    def _file(self, rid):
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in rid)
        return os.path.join(self.folder, safe + ".plist")

    def put(self, rid, data, announce=True):
        with self.lock:
            self.records[rid] = bytes(data)
            fd = os.open(self._file(rid), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
        if announce and self.on_saved:
            self.on_saved(rid)

    def get(self, rid):
        with self.lock:
            return self.records.get(rid)

    def delete(self, rid):
        with self.lock:
            found = self.records.pop(rid, None) is not None
            try:
                os.unlink(self._file(rid))
            except OSError:
                pass
            return found


class MuxClient:
    """One connection to the multiplexer socket."""

    def __init__(self, server, sock, transport):
        self.server = server
        self.sim = server.sim
        self.events = server.sim.events
        self.stream = Stream(sock, label="usbmux")
        self.transport = transport
        self.send_lock = threading.Lock()
        self.listening = False
        self.fmt = self.sim.scenario.plist_format

    def send_plist(self, obj, tag, fault=None):
        body = plistio.dumps(obj, self.fmt)
        frame = HEADER.pack(len(body) + 16, 1, TYPE_PLIST, tag) + body
        with self.send_lock:
            if fault is not None and fault.kind == "close_mid_reply":
                self.stream.sendall(frame[: len(frame) // 2])
                raise StreamClosed("closed mid-reply by a fault")
            if fault is not None and fault.kind == "oversized_length":
                self.stream.sendall(HEADER.pack(int(fault.get("length", 0x7FFFFFF0)), 1, TYPE_PLIST, tag) + body[:16])
                self.stream.drain_until_closed()
                raise StreamClosed("oversized length sent")
            self.stream.sendall(frame)

    def result(self, number, tag, fault=None):
        self.send_plist({"MessageType": "Result", "Number": number}, tag, fault)

    def run(self):
        try:
            while True:
                try:
                    hdr = self.stream.recv_exact(16)
                except (StreamClosed, OSError):
                    return
                length, version, mtype, tag = HEADER.unpack(hdr)
                if length < 16 or length > MAX_MESSAGE:
                    self.events.emit("usbmux.bad_request", length=length)
                    return
                payload = self.stream.recv_exact(length - 16)
                if mtype != TYPE_PLIST:
                    # The old binary protocol: ask the client to speak plists.
                    self.events.emit("usbmux.request", message="binary", type=mtype, version=version, tag=tag)
                    with self.send_lock:
                        self.stream.sendall(HEADER.pack(20, 0, TYPE_RESULT, tag) + struct.pack("<I", RESULT_BADVERSION))
                    continue
                try:
                    msg = plistio.loads(payload)
                except ValueError as e:
                    self.events.emit("usbmux.bad_request", error=str(e))
                    self.result(RESULT_BADCOMMAND, tag)
                    continue
                if not isinstance(msg, dict):
                    self.result(RESULT_BADCOMMAND, tag)
                    continue
                if not self.dispatch(msg, tag):
                    return
        except (StreamClosed, OSError) as e:
            log.debug("usbmux client: %s", e)
        finally:
            if self.listening:
                self.server.remove_listener(self)
            if not getattr(self, "handed_over", False):
                self.stream.close()

    def dispatch(self, msg, tag):
        mt = msg.get("MessageType")
        fields = {k: msg.get(k) for k in ("ProgName", "ClientVersionString", "kLibUSBMuxVersion",
                                          "DeviceID", "PairRecordID") if k in msg}
        if "PortNumber" in msg:
            fields["PortNumber"] = msg["PortNumber"]
        self.events.emit("usbmux.request", message=mt, tag=tag, transport=self.transport, **fields)
        port = None
        if mt == "Connect":
            pn = int(msg.get("PortNumber", 0))
            port = ((pn & 0xFF) << 8) | ((pn >> 8) & 0xFF)
        f = self.server.faults.fire("usbmux", kinds=MUX_FAULTS, request=mt, port=port)
        if f is None and mt == "Connect":
            phone = self.server.phone_for_device(msg.get("DeviceID"))
            if phone is not None:
                f = phone.faults.fire("usbmux", kinds=MUX_FAULTS, request=mt, port=port)
        if f is not None:
            if f.kind == "silence":
                self.stream.drain_until_closed()
                return False
            if f.kind == "close":
                return False
            if f.kind == "stall":
                delay = f.get("delay_ms")
                if delay is None:
                    self.stream.drain_until_closed()
                    return False
                if self.sim.stop_event.wait(float(delay) / 1000.0):
                    return False
                f = None
            elif f.kind in ("result", "refuse_connect"):
                num = int(f.get("number", RESULT_CONNREFUSED if f.kind == "refuse_connect" else RESULT_BADCOMMAND))
                if mt == "Connect":
                    self.events.emit("usbmux.connect", device_id=msg.get("DeviceID"), port=port, result=num)
                self.result(num, tag)
                return True
        handler = getattr(self, "do_" + str(mt), None)
        if handler is None:
            self.result(RESULT_BADCOMMAND, tag, f)
            return True
        return handler(msg, tag, f)

    # ---- requests ------------------------------------------------------

    def do_ListDevices(self, msg, tag, f):
        entries = self.server.device_entries()
        lst = [{"DeviceID": e.device_id, "MessageType": "Attached", "Properties": e.properties()}
               for e in entries]
        self.send_plist({"DeviceList": lst}, tag, f)
        return True

    def do_ListListeners(self, msg, tag, f):
        self.send_plist({"ListenerList": []}, tag, f)
        return True

    def do_Listen(self, msg, tag, f):
        self.result(RESULT_OK, tag, f)
        self.listening = True
        self.server.add_listener(self)
        return True

    def event(self, obj):
        try:
            self.send_plist(obj, 0)
        except (StreamClosed, OSError):
            self.stream.shutdown()

    def do_ReadBUID(self, msg, tag, f):
        self.send_plist({"BUID": self.sim.buid}, tag, f)
        return True

    def do_ReadPairRecord(self, msg, tag, f):
        rid = str(msg.get("PairRecordID", ""))
        data = self.server.pair_records.get(rid)
        self.events.emit("usbmux.read_pair_record", id=rid, found=data is not None)
        if data is None:
            self.result(RESULT_BADDEV, tag, f)
        else:
            self.send_plist({"PairRecordData": data}, tag, f)
        return True

    def do_SavePairRecord(self, msg, tag, f):
        rid = str(msg.get("PairRecordID", ""))
        data = msg.get("PairRecordData")
        if not rid or not isinstance(data, (bytes, bytearray)):
            self.result(RESULT_BADCOMMAND, tag, f)
            return True
        try:
            rec = plistlib.loads(bytes(data))
            host_id = rec.get("HostID") if isinstance(rec, dict) else None
        except Exception:
            host_id = None
        self.server.pair_records.put(rid, bytes(data))
        self.events.emit("usbmux.save_pair_record", id=rid, host_id=host_id, device_id=msg.get("DeviceID"))
        self.result(RESULT_OK, tag, f)
        return True

    def do_DeletePairRecord(self, msg, tag, f):
        rid = str(msg.get("PairRecordID", ""))
        found = self.server.pair_records.delete(rid)
        self.events.emit("usbmux.delete_pair_record", id=rid, found=found)
        self.result(RESULT_OK if found else RESULT_BADDEV, tag, f)
        return True

    def do_Connect(self, msg, tag, f):
        dev = msg.get("DeviceID")
        pn = int(msg.get("PortNumber", 0))
        port = ((pn & 0xFF) << 8) | ((pn >> 8) & 0xFF)
        entry = self.server.entry_for_device(dev)
        if entry is None:
            self.events.emit("usbmux.connect", device_id=dev, port=port, result=RESULT_BADDEV)
            self.result(RESULT_BADDEV, tag, f)
            return True
        phone = entry.phone
        target = self.sim.resolve_port(phone, port)
        if target is None:
            self.events.emit("usbmux.connect", phone=phone.udid, device_id=dev, port=port, result=RESULT_CONNREFUSED)
            self.result(RESULT_CONNREFUSED, tag, f)
            return True
        # The tunnel is the phone's before the client hears OK, so an unplug
        # from then on always cuts it.
        tunnel = Stream(self.stream.sock, initial=bytes(self.stream.buf), link=phone.link, label="tunnel")
        if not phone.register_stream_if_attached(tunnel):
            self.events.emit("usbmux.connect", device_id=dev, port=port, result=RESULT_BADDEV)
            self.result(RESULT_BADDEV, tag, f)
            return True
        self.events.emit("usbmux.connect", phone=phone.udid, device_id=dev, port=port, result=RESULT_OK,
                         service=target if isinstance(target, str) else target.name)
        self.result(RESULT_OK, tag, f)
        # From here the connection is a tunnel to the phone's port.
        self.handed_over = True
        self.sim.serve_port(phone, target, tunnel, "usbmux", entry.conn_type)
        return False


class MuxServer:
    def __init__(self, sim):
        self.sim = sim
        self.faults = sim.mux_faults
        # Re-entrant: attach holds it around its broadcast.
        self.lock = threading.RLock()
        self.listeners = []
        self.pair_records = PairRecordStore(os.path.join(sim.state_dir, "usbmux_pair_records"),
                                            sim.events, self._announce_paired)

    def device_entries(self):
        out = []
        for phone in self.sim.phones:
            with phone.lock:
                if phone.attached:
                    out.extend(phone.entries)
        return out

    def entry_for_device(self, dev):
        try:
            dev = int(dev)
        except (TypeError, ValueError):
            return None
        for e in self.device_entries():
            if e.device_id == dev:
                return e
        return None

    def phone_for_device(self, dev):
        e = self.entry_for_device(dev)
        return e.phone if e else None

    def add_listener(self, client):
        with self.lock:
            self.listeners.append(client)
            # The phones already there are announced first, as a real multiplexer does.
            for e in self.device_entries():
                client.event(attached_message(e))

    def remove_listener(self, client):
        with self.lock:
            if client in self.listeners:
                self.listeners.remove(client)

    def broadcast(self, obj):
        with self.lock:
            for c in list(self.listeners):
                c.event(obj)

    def _announce_paired(self, rid):
        for phone in self.sim.phones:
            if rid in (phone.udid, phone.cfg.usbmux_serial):
                with phone.lock:
                    entries = list(phone.entries) if phone.attached else []
                for e in entries:
                    self.broadcast({"MessageType": "Paired", "DeviceID": e.device_id})
                    self.sim.events.emit("usbmux.event", phone=phone.udid, message="Paired", device_id=e.device_id)


def attached_message(entry):
    return {"MessageType": "Attached", "DeviceID": entry.device_id, "Properties": entry.properties()}
