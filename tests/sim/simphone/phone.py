"""Run-time state of one simulated phone."""

import itertools
import json
import logging
import os
import secrets
import socket
import ssl
import threading
import time

from . import certs
from .faults import FaultSet
from .stream import Link

log = logging.getLogger("phonesim")

LOCKDOWN_PORT = 62078


class TrustedHost:
    """A computer the phone trusts (after Pair, or provisioned by the scenario)."""

    def __init__(self, host_id, system_buid, host_cert_der, root_cert_der, device_cert_der,
                 escrow_bag=None, state="trusted"):
        self.host_id = host_id
        self.system_buid = system_buid
        self.host_cert_der = host_cert_der
        self.root_cert_der = root_cert_der
        self.device_cert_der = device_cert_der
        self.escrow_bag = escrow_bag
        self.state = state  # trusted | stale

    def to_json(self):
        return {"host_id": self.host_id, "system_buid": self.system_buid,
                "host_cert": self.host_cert_der.hex(), "root_cert": self.root_cert_der.hex(),
                "device_cert": self.device_cert_der.hex(), "state": self.state}

    @classmethod
    def from_json(cls, d):
        return cls(d["host_id"], d.get("system_buid"), bytes.fromhex(d["host_cert"]),
                   bytes.fromhex(d["root_cert"]), bytes.fromhex(d["device_cert"]),
                   None, d.get("state", "trusted"))


class ServicePort:
    def __init__(self, port, name, ssl_on, host_id, listener=None):
        self.port = port
        self.name = name
        self.ssl = ssl_on
        self.host_id = host_id
        self.listener = listener
        self.used = False
        self.created = time.monotonic()


class MuxEntry:
    """One line of the multiplexer's device list: a phone over one connection type."""

    def __init__(self, phone, conn_type, device_id):
        self.phone = phone
        self.conn_type = conn_type
        self.device_id = device_id

    def properties(self):
        p = self.phone
        c = p.cfg
        if self.conn_type == "USB":
            return {
                "ConnectionSpeed": c.connection_speed,
                "ConnectionType": "USB",
                "DeviceID": self.device_id,
                "LocationID": c.location_id,
                "ProductID": c.product_id,
                "SerialNumber": c.usbmux_serial,
                "USBSerialNumber": c.usbmux_serial.replace("-", ""),
            }
        return {
            "ConnectionType": "Network",
            "DeviceID": self.device_id,
            "EscapedFullServiceName": c.service_name,
            "InterfaceIndex": c.interface_index,
            "NetworkAddress": p.network_address_blob(),
            "SerialNumber": c.usbmux_serial,
        }


class Phone:
    def __init__(self, cfg, sim):
        self.cfg = cfg
        self.sim = sim
        self.udid = cfg.udid
        self.events = sim.events
        self.faults = FaultSet(cfg.fault_descs, sim.events, cfg.udid)
        self.link = Link(cfg.shaping["bandwidth"], cfg.shaping["latency_ms"])
        self.lock = threading.RLock()
        self.values = dict(cfg.values)
        self.domains = {k: dict(v) for k, v in cfg.domains.items()}
        self.device_key = certs.new_key()
        self.values["DevicePublicKey"] = certs.public_key_bytes(self.device_key, cfg.lockdown["public_key_format"])
        self.hosts = {}          # HostID -> TrustedHost
        self.pair_step = 0       # position in the pairing script
        self.session_counter = itertools.count(1)
        self.service_ports = {}  # port -> ServicePort
        self._next_port = (49152 + 97 * cfg.index + i % 16000 for i in itertools.count())
        self.streams = set()
        self.attached = cfg.attached
        self.entries = []
        self._ssl_contexts = {}
        self.keydir = os.path.join(sim.state_dir, "keys")
        os.makedirs(self.keydir, exist_ok=True)
        self.lockdown_listener = None
        self.stop_event = sim.stop_event

    # ---- identity and pairing ----------------------------------------------

    def provision_hosts(self, usbmux_store):
        """Makes the scenario's pre-paired hosts and writes their pair records."""
        for i, h in enumerate(self.cfg.paired_hosts):
            ident = certs.HostIdentity(h["host_id"], h["system_buid"] or self.sim.buid, h["digest"])
            dev_cert = ident.device_cert_for(self.device_key.public_key())
            escrow = secrets.token_bytes(32) if h["escrow_bag"] else None
            mac = self.values.get("WiFiAddress", "")
            wifi = {"text": mac.encode(), "raw": bytes(int(x, 16) for x in mac.split(":")) if mac else None,
                    "none": None}.get(h["wifi_mac"])
            record = certs.pair_record_plist(ident, dev_cert, escrow, wifi, h["plist_format"],
                                             der=h["encoding"] == "der")
            if h["phone_state"] != "unknown":
                stale_dev = dev_cert
                if h["phone_state"] == "stale":
                    # The phone remembers this HostID with other certificates.
                    other = certs.HostIdentity(ident.host_id, ident.system_buid)
                    stale_dev = other.device_cert_for(self.device_key.public_key())
                    host_der, root_der = certs.cert_der(other.host_cert), certs.cert_der(other.root_cert)
                else:
                    host_der, root_der = certs.cert_der(ident.host_cert), certs.cert_der(ident.root_cert)
                self.hosts[ident.host_id] = TrustedHost(ident.host_id, ident.system_buid, host_der, root_der,
                                                        certs.cert_der(stale_dev), escrow,
                                                        "stale" if h["phone_state"] == "stale" else "trusted")
            out = h["pair_record_out"]
            if out:
                os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
                certs.write_private(out, record)
            own = os.path.join(self.sim.state_dir, "pair_records", "%s-host%d.plist" % (self.udid, i))
            os.makedirs(os.path.dirname(own), exist_ok=True)
            certs.write_private(own, record)
            if h["usbmux"]:
                for rid in h["usbmux_ids"]:
                    usbmux_store.put(rid, record, announce=False)
            self.events.emit("pair.provisioned", phone=self.udid, host_id=ident.host_id,
                             phone_state=h["phone_state"], pair_record=out or own)
            h["_resolved"] = {"host_id": ident.host_id, "system_buid": ident.system_buid,
                              "pair_record": out or own}
        self._save_hosts()

    def _hosts_path(self):
        return os.path.join(self.sim.state_dir, "trusted_hosts-%s.json" % self.udid)

    def _save_hosts(self):
        with self.lock:
            data = [h.to_json() for h in self.hosts.values()]
        with open(self._hosts_path(), "w") as f:
            json.dump(data, f, indent=2)

    def trust_host(self, host):
        with self.lock:
            self.hosts[host.host_id] = host
            self._ssl_contexts.pop(host.host_id, None)
        self._save_hosts()

    def forget_host(self, host_id):
        with self.lock:
            found = self.hosts.pop(host_id, None)
            self._ssl_contexts.pop(host_id, None)
        self._save_hosts()
        return found is not None

    def next_pair_answer(self):
        with self.lock:
            script = self.cfg.pairing["script"]
            ans = script[min(self.pair_step, len(script) - 1)]
            self.pair_step += 1
            return ans

    def ssl_context(self, host):
        """The TLS server context for sessions of one trusted host."""
        with self.lock:
            ctx = self._ssl_contexts.get(host.host_id)
            if ctx is not None:
                return ctx
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = (ssl.TLSVersion.TLSv1_3 if self.cfg.lockdown["tls_max"] == "1.3"
                                   else ssl.TLSVersion.TLSv1_2)
            path = os.path.join(self.keydir, "%s-%s.pem" % (self.udid, host.host_id))
            dev = certs.load_cert(host.device_cert_der)
            certs.write_private(path, certs.cert_pem(dev) + certs.key_pem(self.device_key))
            ctx.load_cert_chain(path)
            # The client's certificate is judged after the handshake; any cert
            # the phone knows for this host is accepted as a trust anchor here.
            ctx.verify_mode = ssl.CERT_NONE if self.cfg.lockdown["client_cert"] == "none" else ssl.CERT_OPTIONAL
            ctx.verify_flags = ssl.VERIFY_X509_PARTIAL_CHAIN | 0x200000  # no time check
            for der in (host.host_cert_der, host.root_cert_der):
                try:
                    ctx.load_verify_locations(cadata=der)
                except ssl.SSLError:
                    pass
            self._ssl_contexts[host.host_id] = ctx
            return ctx

    def classify_client_cert(self, host, der):
        if not der:
            return "none"
        if der == host.host_cert_der:
            return "host"
        if der == host.root_cert_der:
            return "root"
        return "other"

    def client_cert_allowed(self, kind):
        policy = self.cfg.lockdown["client_cert"]
        if policy == "any":
            return True
        if policy == "none":
            return True
        if policy == "host":
            return kind == "host"
        return kind in ("host", "root")

    # ---- transport -----------------------------------------------------------

    def network_address_blob(self):
        """NetworkAddress as the multiplexer reports it: a socket address record."""
        ip = socket.inet_aton(self.cfg.network_address)
        if self.cfg.network_address_format == "bsd":
            # length byte, family byte, port, address, padding (sockaddr_in on BSD)
            return bytes([16, 2]) + b"\x00\x00" + ip + bytes(8)
        return (2).to_bytes(2, "little") + b"\x00\x00" + ip + bytes(8)

    def register_stream(self, s):
        with self.lock:
            self.streams.add(s)

    def register_stream_if_attached(self, s):
        """Registers s unless the phone is unplugged; a detach after this drops it."""
        with self.lock:
            if not self.attached:
                return False
            self.streams.add(s)
            return True

    def unregister_stream(self, s):
        with self.lock:
            self.streams.discard(s)

    def drop_all_streams(self):
        with self.lock:
            streams = list(self.streams)
            self.streams.clear()
        for s in streams:
            s.shutdown()

    def open_service_port(self, name, ssl_on, host_id):
        """A new port for a started service; on a network phone it really listens."""
        listener = None
        with self.lock:
            # Forget stale unused ports so a careless client cannot make us leak.
            if len(self.service_ports) > 512:
                for p in sorted(self.service_ports.values(), key=lambda s: s.created)[:256]:
                    self._close_port(p)
            if self.cfg.listen:
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind((self.cfg.listen[0], 0))
                listener.listen(8)
                port = listener.getsockname()[1]
            else:
                port = next(self._next_port)
                while port in self.service_ports or port == LOCKDOWN_PORT:
                    port = next(self._next_port)
            sp = ServicePort(port, name, ssl_on, host_id, listener)
            self.service_ports[port] = sp
        if listener is not None:
            threading.Thread(target=self.sim.accept_service_loop, args=(self, sp),
                             name="svc-%d" % port, daemon=True).start()
        return sp

    def claim_port(self, port):
        """The service behind a port for one new connection, or None (refused)."""
        with self.lock:
            sp = self.service_ports.get(port)
            if sp is None:
                return None
            if sp.used and not self.sim.scenario.reusable_service_ports:
                return None
            sp.used = True
            if not self.sim.scenario.reusable_service_ports:
                self.service_ports.pop(port, None)
                if sp.listener is not None:
                    # single use: stop listening once the connection is in
                    threading.Timer(0.05, _close_quietly, args=(sp.listener,)).start()
            return sp

    def _close_port(self, sp):
        self.service_ports.pop(sp.port, None)
        if sp.listener is not None:
            _close_quietly(sp.listener)

    def close_ports(self):
        with self.lock:
            for sp in list(self.service_ports.values()):
                self._close_port(sp)

    def info(self):
        hosts = []
        for h in self.cfg.paired_hosts:
            r = h.get("_resolved")
            if r:
                hosts.append(dict(r, phone_state=h["phone_state"]))
        identifier = self.udid
        with self.lock:
            tags = {hid: certs.mobdev2_auth_tag(hid, identifier).hex()
                    for hid, hst in self.hosts.items() if hst.state == "trusted"}
        return {
            "udid": self.udid,
            "attached": self.attached,
            "entries": [{"device_id": e.device_id, "connection": e.conn_type} for e in self.entries],
            "network_address": self.cfg.network_address,
            "lockdown_listen": [self.cfg.listen[0], getattr(self, "listen_port", self.cfg.listen[1])] if self.cfg.listen else None,
            "wifi_mac": self.values.get("WiFiAddress"),
            "bonjour": {"instance": self.cfg.service_name.split("._apple-mobdev2")[0],
                        "identifier": identifier, "auth_tags": tags},
            "paired_hosts": hosts,
            "media_root": self.cfg.media_root,
            "crash_root": self.cfg.crash_root,
        }


def _close_quietly(sock):
    try:
        sock.close()
    except OSError:
        pass
