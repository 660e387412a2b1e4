"""The phone's lockdown service (port 62078): values, sessions, pairing, services."""

import logging
import secrets
import struct
import threading
import time
import uuid

from . import certs, plistio
from .phone import TrustedHost
from .stream import StreamClosed

log = logging.getLogger("phonesim")

LOCKDOWN_FAULTS = ("silence", "stall", "close", "close_mid_reply", "oversized_length", "error",
                   "refuse_start_service", "tls_fail", "extra_frame")

# What an extra_frame fault sends ahead of the real reply.
EXTRA_FRAMES = ("garbage", "unnamed", "other")


class LockdownConn:
    def __init__(self, phone, stream, via, conn_type):
        self.phone = phone
        self.cfg = phone.cfg
        self.stream = stream
        self.via = via                # "usbmux" or "tcp"
        self.conn_type = conn_type    # "USB" or "Network"
        self.session = None           # {"id", "host"}
        self.events = phone.events
        self.fmt = self.cfg.lockdown["plist_format"]
        self.requests = 0

    def emit(self, event, **fields):
        self.events.emit(event, phone=self.phone.udid, via=self.via, conn=self.conn_type, **fields)

    # ---- framing -------------------------------------------------------

    def read_request(self):
        hdr = self.stream.recv_exact(4)
        (n,) = struct.unpack(">I", hdr)
        if n == 0 or n > self.cfg.lockdown["max_message"]:
            raise ValueError("bad request length %d" % n)
        body = self.stream.recv_exact(n)
        return plistio.loads(body)

    def extra_frame(self, reply, fault):
        """The frame an extra_frame fault puts ahead of the reply: bytes that
        are no property list, the reply without its `Request`, or the reply
        naming another request."""
        kind = fault.get("frame", "garbage")
        if kind == "garbage":
            return b"\x00\x01 this is not a property list \xff"
        extra = dict(reply)
        if kind == "unnamed":
            extra.pop("Request", None)
        else:
            extra["Request"] = "QueryType" if reply.get("Request") != "QueryType" else "GetValue"
        return plistio.dumps(extra, self.fmt)

    def send(self, reply, arrival, fault=None):
        body = plistio.dumps(reply, self.fmt)
        self.stream.wait_latency(arrival)
        if fault is not None and fault.kind == "extra_frame":
            extra = self.extra_frame(reply, fault)
            self.stream.sendall(struct.pack(">I", len(extra)) + extra)
        if fault is not None and fault.kind == "close_mid_reply":
            frame = struct.pack(">I", len(body)) + body
            self.stream.sendall(frame[: max(1, len(frame) // 2)])
            raise StreamClosed("closed mid-reply by a fault")
        if fault is not None and fault.kind == "oversized_length":
            n = int(fault.get("length", 0x7FFFFFF0))
            self.stream.sendall(struct.pack(">I", n & 0xFFFFFFFF) + body[:16])
            # Keep the connection open: the client must refuse the length itself.
            self._wait_forever()
            raise StreamClosed("oversized length sent")
        self.stream.sendall(struct.pack(">I", len(body)) + body)

    def _wait_forever(self):
        # Until the client gives up (closes) or the simulator stops.
        t = threading.Thread(target=self.stream.drain_until_closed, daemon=True)
        t.start()
        while t.is_alive() and not self.phone.stop_event.wait(0.1):
            pass

    # ---- main loop -----------------------------------------------------

    def run(self):
        self.emit("lockdown.connect")
        f = self.phone.faults.fire("lockdown", kinds=("silence",), via=self.via)
        if f is not None:
            self.stream.drain_until_closed()
            self.emit("lockdown.disconnect", requests=0, silenced=True)
            return
        try:
            while True:
                try:
                    req = self.read_request()
                except (StreamClosed, OSError):
                    break
                except ValueError as e:
                    self.emit("lockdown.bad_request", error=str(e))
                    break
                arrival = self.stream.last_fill
                self.requests += 1
                if not isinstance(req, dict):
                    self.emit("lockdown.bad_request", error="not a dictionary")
                    break
                if not self.dispatch(req, arrival):
                    break
        except (StreamClosed, OSError) as e:
            log.debug("lockdown %s: %s", self.phone.udid, e)
        finally:
            self.emit("lockdown.disconnect", requests=self.requests,
                      in_session=self.session is not None)

    def dispatch(self, req, arrival):
        name = req.get("Request")
        key = req.get("Key")
        domain = req.get("Domain")
        svc = req.get("Service")
        self.emit("lockdown.request", request=name, key=key, domain=domain, service=svc,
                  label=req.get("Label"), in_session=self.session is not None,
                  tls=self.stream.tls is not None)
        f = self.phone.faults.fire("lockdown", kinds=LOCKDOWN_FAULTS, request=name, key=key,
                                   domain=domain, via=self.via, service_name=svc)
        if f is not None:
            if f.kind == "silence":
                self.stream.drain_until_closed()
                return False
            if f.kind == "close":
                return False
            if f.kind == "stall":
                delay = f.get("delay_ms")
                if delay is None:
                    self._wait_forever()
                    return False
                if self.phone.stop_event.wait(float(delay) / 1000.0):
                    return False
                f = None
            elif f.kind == "error":
                return self._error(name, f.get("error", "InvalidHostID"), arrival, req)
            elif f.kind == "refuse_start_service":
                if name == "StartService":
                    self.emit("lockdown.start_service", service=svc, refused=f.get("error", "ServiceProhibited"))
                    return self._error(name, f.get("error", "ServiceProhibited"), arrival, req)
                f = None
        handler = getattr(self, "do_" + str(name), None)
        if handler is None:
            return self._error(name, "InvalidRequest", arrival, req)
        return handler(req, arrival, f)

    def _reply(self, name, arrival, fault=None, **fields):
        reply = {"Request": name}
        reply.update({k: v for k, v in fields.items() if v is not None})
        self.send(reply, arrival, fault)
        return True

    def _error(self, name, error, arrival, req=None, fault=None):
        fields = {"Error": error}
        if req is not None:
            for k in ("Key", "Domain", "Service"):
                if k in req:
                    fields[k] = req[k]
        self.emit("lockdown.refused", request=name, error=error)
        return self._reply(name, arrival, fault, **fields)

    # ---- requests ------------------------------------------------------

    def do_QueryType(self, req, arrival, f):
        return self._reply("QueryType", arrival, f, Type="com.apple.mobile.lockdown")

    def _missing(self, key, domain):
        """Keys a missing_value fault hides from this request."""
        hidden = set()
        for fl in self.phone.faults.candidates("lockdown", kinds=("missing_value",), request="GetValue",
                                               domain=domain, via=self.via):
            keys = fl.get("keys")
            if keys is None and "key" in fl.desc:
                keys = [fl.get("key")]
            if keys is None:
                continue
            if key is not None and key not in keys:
                continue
            if fl.try_fire():
                self.phone.faults.note(fl, "lockdown", request="GetValue", key=key, domain=domain)
                hidden.update(keys if key is None else [key])
        return hidden

    def do_GetValue(self, req, arrival, f):
        key, domain = req.get("Key"), req.get("Domain")
        hidden = self._missing(key, domain)
        with self.phone.lock:
            if domain is None:
                source = self.phone.values
            else:
                source = self.phone.domains.get(domain)
                if source is None:
                    return self._error("GetValue", "MissingValue", arrival, req, f)
            source = {k: v for k, v in source.items() if k not in hidden}
            if domain is None and self.session is None:
                allowed = (self.cfg.lockdown["pre_session_values_network"] if self.conn_type == "Network"
                           else self.cfg.lockdown["pre_session_values"])
                if key is not None and key in source and key not in allowed:
                    return self._error("GetValue", self.cfg.lockdown["pre_session_error"], arrival, req, f)
                source = {k: v for k, v in source.items() if k in allowed}
            if "TimeIntervalSince1970" in source:
                source["TimeIntervalSince1970"] = time.time()
            if key is None:
                value = dict(source)
            elif key in source:
                value = source[key]
            else:
                return self._error("GetValue", "MissingValue", arrival, req, f)
        return self._reply("GetValue", arrival, f, Domain=domain, Key=key, Value=value)

    def do_SetValue(self, req, arrival, f):
        key, domain = req.get("Key"), req.get("Domain")
        if self.session is None and self.cfg.lockdown["require_session_for_set"]:
            return self._error("SetValue", "SessionInactive", arrival, req, f)
        if key is None or "Value" not in req:
            return self._error("SetValue", "MissingValue", arrival, req, f)
        with self.phone.lock:
            target = self.phone.values if domain is None else self.phone.domains.setdefault(domain, {})
            target[key] = req["Value"]
        self.emit("lockdown.set_value", key=key, domain=domain, value=req["Value"])
        return self._reply("SetValue", arrival, f, Domain=domain, Key=key)

    def do_RemoveValue(self, req, arrival, f):
        key, domain = req.get("Key"), req.get("Domain")
        if self.session is None:
            return self._error("RemoveValue", "SessionInactive", arrival, req, f)
        with self.phone.lock:
            target = self.phone.values if domain is None else self.phone.domains.get(domain, {})
            target.pop(key, None)
        return self._reply("RemoveValue", arrival, f, Domain=domain, Key=key)

    def do_StartSession(self, req, arrival, f):
        host_id = req.get("HostID")
        if self.session is not None:
            return self._error("StartSession", "SessionActive", arrival, req, f)
        with self.phone.lock:
            host = self.phone.hosts.get(host_id) if isinstance(host_id, str) else None
        if host is None:
            self.emit("lockdown.session_refused", host_id=host_id, error="InvalidHostID")
            return self._error("StartSession", "InvalidHostID", arrival, req, f)
        if host.state == "stale":
            self.emit("lockdown.session_refused", host_id=host_id, error="InvalidPairRecord")
            return self._error("StartSession", "InvalidPairRecord", arrival, req, f)
        sid = str(uuid.uuid4()).upper()
        use_ssl = self.cfg.lockdown["session_ssl"]
        self.session = {"id": sid, "host": host}
        self._reply("StartSession", arrival, f, SessionID=sid, EnableSessionSSL=use_ssl)
        self.emit("lockdown.session_started", host_id=host_id, system_buid=req.get("SystemBUID"),
                  system_buid_matches=req.get("SystemBUID") == host.system_buid,
                  session_id=sid, ssl=use_ssl)
        if use_ssl:
            tf = self.phone.faults.fire("lockdown", kinds=("tls_fail",), request="TLS", via=self.via)
            if tf is not None:
                self.emit("lockdown.tls_failed", reason="hung up by a fault")
                return False
            return self.start_tls(host, "lockdown")
        return True

    def start_tls(self, host, where):
        try:
            self.stream.start_tls_server(self.phone.ssl_context(host))
        except Exception as e:
            self.emit("lockdown.tls_failed", reason=str(e), service=where)
            return False
        der = self.stream.peer_cert_der()
        kind = self.phone.classify_client_cert(host, der)
        ok = self.phone.client_cert_allowed(kind)
        self.emit("lockdown.tls_established", client_cert=kind, accepted=ok, service=where,
                  **self.stream.tls_info())
        if not ok:
            self.emit("lockdown.tls_rejected", client_cert=kind, policy=self.cfg.lockdown["client_cert"])
            return False
        return True

    def do_StopSession(self, req, arrival, f):
        if self.session is None:
            return self._error("StopSession", "NoRunningSession", arrival, req, f)
        sid = self.session["id"]
        self._reply("StopSession", arrival, f)
        was_tls = self.stream.tls is not None
        self.session = None
        self.emit("lockdown.session_stopped", session_id=sid, session_id_matches=req.get("SessionID") == sid,
                  tls=was_tls)
        if was_tls:
            self.stream.stop_tls()
        return True

    def do_StartService(self, req, arrival, f):
        name = req.get("Service")
        if self.session is None and self.cfg.lockdown["require_session_for_services"]:
            self.emit("lockdown.start_service", service=name, refused="SessionInactive")
            return self._error("StartService", "SessionInactive", arrival, req, f)
        conf = self.cfg.services.get(name)
        if conf is None:
            self.emit("lockdown.start_service", service=name, refused="InvalidService")
            return self._error("StartService", "InvalidService", arrival, req, f)
        host = self.session["host"] if self.session else None
        if conf["ssl"] and host is None:
            return self._error("StartService", "SessionInactive", arrival, req, f)
        sp = self.phone.open_service_port(name, conf["ssl"], host.host_id if host else None)
        self.emit("lockdown.start_service", service=name, port=sp.port, ssl=conf["ssl"])
        return self._reply("StartService", arrival, f, Service=name, Port=sp.port,
                           EnableServiceSSL=conf["ssl"])

    def do_Goodbye(self, req, arrival, f):
        self._reply("Goodbye", arrival, f, Result="Success")
        return False

    def do_ValidatePair(self, req, arrival, f):
        rec = req.get("PairRecord") or {}
        host_id = rec.get("HostID") if isinstance(rec, dict) else None
        with self.phone.lock:
            host = self.phone.hosts.get(host_id)
        if host is None:
            return self._error("ValidatePair", "InvalidHostID", arrival, req, f)
        if host.state == "stale":
            return self._error("ValidatePair", "InvalidPairRecord", arrival, req, f)
        self.emit("pair.validated", host_id=host_id)
        return self._reply("ValidatePair", arrival, f)

    def do_Unpair(self, req, arrival, f):
        rec = req.get("PairRecord") or {}
        host_id = rec.get("HostID") if isinstance(rec, dict) else None
        if not self.phone.forget_host(host_id):
            return self._error("Unpair", "InvalidHostID", arrival, req, f)
        self.emit("pair.unpaired", host_id=host_id)
        return self._reply("Unpair", arrival, f)

    def do_Pair(self, req, arrival, f):
        rec = req.get("PairRecord")
        if self.conn_type == "Network" and not self.cfg.lockdown["pair_over_network"]:
            self.emit("pair.request", answer="PairingProhibitedOverThisConnection")
            return self._error("Pair", "PairingProhibitedOverThisConnection", arrival, req, f)
        checks, problem, parsed = self._check_pair_record(rec)
        if problem is not None and self.cfg.pairing["check_certs"]:
            self.emit("pair.request", answer="InvalidPairRecord", problem=problem, checks=checks,
                      protocol_version=req.get("ProtocolVersion"), options=req.get("PairingOptions"))
            return self._error("Pair", "InvalidPairRecord", arrival, req, f)
        answer = self.phone.next_pair_answer()
        self.emit("pair.request", answer=answer, checks=checks, host_id=rec.get("HostID") if isinstance(rec, dict) else None,
                  protocol_version=req.get("ProtocolVersion"), options=req.get("PairingOptions"),
                  has_private_key=isinstance(rec, dict) and any(k in rec for k in ("HostPrivateKey", "RootPrivateKey")))
        if answer != "success":
            return self._error("Pair", answer, arrival, req, f)
        host_cert, root_cert, dev_cert = parsed
        escrow = secrets.token_bytes(32) if self.cfg.pairing["escrow_bag"] else None
        host = TrustedHost(rec["HostID"], rec.get("SystemBUID"), certs.cert_der(host_cert),
                           certs.cert_der(root_cert), certs.cert_der(dev_cert), escrow)
        self.phone.trust_host(host)
        self.emit("pair.success", host_id=host.host_id, system_buid=host.system_buid,
                  escrow_bag=escrow is not None)
        return self._reply("Pair", arrival, f, EscrowBag=escrow)

    def _check_pair_record(self, rec):
        """Checks what a phone checks in a Pair request; (checks, problem, certs)."""
        checks = {}
        if not isinstance(rec, dict):
            return checks, "no PairRecord dictionary", None
        for k in ("HostID", "SystemBUID"):
            checks["has_" + k] = isinstance(rec.get(k), str) and bool(rec.get(k))
        parsed = []
        for k in ("HostCertificate", "RootCertificate", "DeviceCertificate"):
            v = rec.get(k)
            if isinstance(v, str):
                v = v.encode()
            try:
                parsed.append(certs.load_cert(v) if v else None)
            except Exception:
                parsed.append(None)
            checks["parses_" + k] = parsed[-1] is not None
        host_cert, root_cert, dev_cert = parsed
        if not all(checks.values()):
            missing = [k for k, v in checks.items() if not v]
            return checks, "missing or unreadable: " + ", ".join(missing), None
        checks["device_cert_holds_device_key"] = certs.same_public_key(dev_cert, self.phone.device_key.public_key())
        checks["device_cert_signed_by_root"] = certs.signed_by(dev_cert, root_cert)
        checks["host_cert_signed_by_root"] = certs.signed_by(host_cert, root_cert)
        checks["device_cert_sig"] = dev_cert.signature_hash_algorithm.name if dev_cert.signature_hash_algorithm else None
        for k in ("device_cert_holds_device_key", "device_cert_signed_by_root", "host_cert_signed_by_root"):
            if not checks[k]:
                return checks, k.replace("_", " ") + " failed", None
        return checks, None, (host_cert, root_cert, dev_cert)

