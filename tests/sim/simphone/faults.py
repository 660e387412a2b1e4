"""Fault injection: scripted misbehaviour of a phone or its multiplexer.

A fault is a dictionary from the scenario. It names where it applies (service,
request, key, path, port, via) and what happens (kind). `after` skips that many
matching occasions before the fault fires; `times` bounds how often it fires
(absent: every time). Counters are shared by all connections of the phone.
"""

import fnmatch
import threading

SERVICES = ("usbmux", "lockdown", "afc", "crash_afc", "heartbeat", "syslog", "any")

# kind -> services it makes sense for
KINDS = {
    "silence": ("usbmux", "lockdown", "afc", "crash_afc", "heartbeat", "syslog", "any"),
    "stall": ("usbmux", "lockdown", "afc", "crash_afc", "any"),
    "close": ("usbmux", "lockdown", "afc", "crash_afc", "heartbeat", "syslog", "any"),
    "close_mid_reply": ("usbmux", "lockdown", "afc", "crash_afc", "any"),
    "oversized_length": ("usbmux", "lockdown", "afc", "crash_afc"),
    "wrong_packet_number": ("afc", "crash_afc"),
    "bad_magic": ("afc", "crash_afc"),
    "status": ("afc", "crash_afc"),
    "drop_read_after_bytes": ("afc", "crash_afc"),
    "short_read": ("afc", "crash_afc"),
    "endless_read": ("afc", "crash_afc"),
    "error": ("lockdown",),
    "refuse_start_service": ("lockdown",),
    "missing_value": ("lockdown",),
    "refuse_connect": ("usbmux",),
    "result": ("usbmux",),
    "tls_fail": ("lockdown",),
    "extra_frame": ("lockdown",),
}

MATCH_KEYS = {"service", "request", "service_name", "key", "domain", "path", "port", "via"}
ACTION_KEYS = {"kind", "after", "times", "delay_ms", "error", "code", "bytes", "length",
               "keys", "number", "note", "packet_delta", "frame"}


class FaultError(ValueError):
    pass


class Fault:
    def __init__(self, desc, index):
        unknown = set(desc) - MATCH_KEYS - ACTION_KEYS
        if unknown:
            raise FaultError("fault %d: unknown keys %s" % (index, sorted(unknown)))
        self.desc = dict(desc)
        self.index = index
        self.kind = desc.get("kind")
        if self.kind not in KINDS:
            raise FaultError("fault %d: unknown kind %r (known: %s)" % (index, self.kind, ", ".join(sorted(KINDS))))
        self.service = desc.get("service", "any")
        if self.service not in SERVICES:
            raise FaultError("fault %d: unknown service %r" % (index, self.service))
        if self.service not in KINDS[self.kind] and self.service != "any":
            raise FaultError("fault %d: kind %r does not apply to service %r" % (index, self.kind, self.service))
        if self.kind == "extra_frame" and desc.get("frame", "garbage") not in ("garbage", "unnamed", "other"):
            raise FaultError("fault %d: unknown frame %r (known: garbage, other, unnamed)" % (index, desc.get("frame")))
        self.after = int(desc.get("after", 0))
        self.times = desc.get("times")
        if self.times is not None:
            self.times = int(self.times)
        self._seen = 0
        self._fired = 0
        self._lock = threading.Lock()

    def get(self, key, default=None):
        return self.desc.get(key, default)

    def matches(self, service, request=None, key=None, domain=None, path=None, port=None,
                via=None, service_name=None):
        s = self.desc
        if self.service != "any" and self.service != service:
            return False
        if "request" in s and s["request"] != request:
            return False
        if "service_name" in s and s["service_name"] != service_name:
            return False
        if "key" in s and s["key"] != key:
            return False
        if "domain" in s and s["domain"] != domain:
            return False
        if "port" in s and int(s["port"]) != port:
            return False
        if "via" in s and s["via"] != via:
            return False
        if "path" in s:
            if path is None:
                return False
            pat = s["path"]
            norm = "/" + path.strip("/")
            if not (fnmatch.fnmatchcase(path, pat) or fnmatch.fnmatchcase(norm, pat)
                    or fnmatch.fnmatchcase(norm.rsplit("/", 1)[-1], pat)):
                return False
        return True

    def try_fire(self):
        """Counts one matching occasion; True when the fault acts on it."""
        with self._lock:
            self._seen += 1
            if self._seen <= self.after:
                return False
            if self.times is not None and self._fired >= self.times:
                return False
            self._fired += 1
            return True

    def exhausted(self):
        with self._lock:
            return self.times is not None and self._fired >= self.times

    @property
    def fired(self):
        return self._fired

    def describe(self):
        d = {"index": self.index, "kind": self.kind, "service": self.service}
        for k in ("request", "service_name", "key", "path", "port", "note"):
            if k in self.desc:
                d[k] = self.desc[k]
        return d


class FaultSet:
    def __init__(self, descs=(), events=None, phone=None):
        self._lock = threading.Lock()
        self.faults = []
        self.events = events
        self.phone = phone
        for desc in descs or ():
            self.add(desc)

    def add(self, desc):
        with self._lock:
            f = Fault(desc, len(self.faults))
            self.faults.append(f)
            return f

    def clear(self):
        with self._lock:
            self.faults = []

    def candidates(self, service, kinds=None, **ctx):
        with self._lock:
            faults = list(self.faults)
        return [f for f in faults if (kinds is None or f.kind in kinds) and f.matches(service, **ctx)]

    def fire(self, service, kinds=None, **ctx):
        """The first matching fault that acts on this occasion, or None.

        Every matching fault counts the occasion, so `after` counts occasions
        and not only the ones no other fault took.
        """
        chosen = None
        for f in self.candidates(service, kinds, **ctx):
            if f.try_fire() and chosen is None:
                chosen = f
        if chosen is not None:
            self.note(chosen, service, **ctx)
        return chosen

    def note(self, fault, service, **ctx):
        if self.events is not None:
            fields = {k: v for k, v in ctx.items() if v is not None}
            self.events.emit("fault", phone=self.phone, fault=fault.describe(), where=service, **fields)
