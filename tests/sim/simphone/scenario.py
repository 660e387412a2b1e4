"""Scenario files: which phones exist and how each behaves.

Every key is checked, so a misspelt key fails loudly instead of being ignored.
Relative paths are taken from the folder of the scenario file. README.md
describes every key.
"""

import json
import os

from . import bonjour
from .faults import Fault
from .netns import address_allowed

PRESETS = {
    "usb2": {"bandwidth": 40_000_000, "latency_ms": 1},
    "usb3": {"bandwidth": 300_000_000, "latency_ms": 0.3},
    "wifi": {"bandwidth": 20_000_000, "latency_ms": 5},
    "none": {"bandwidth": 0, "latency_ms": 0},
}

KNOWN_SERVICES = (
    "com.apple.afc",
    "com.apple.mobile.heartbeat",
    "com.apple.syslog_relay",
    "com.apple.crashreportmover",
    "com.apple.crashreportcopymobile",
)

# Values a phone answers before any session. A phone on the network keeps its
# unique id to itself until a session is open.
PRE_SESSION_USB = [
    "BasebandVersion", "BuildVersion", "DeviceClass", "DeviceColor", "DeviceName",
    "DevicePublicKey", "FirmwareVersion", "HardwareModel", "ProductName", "ProductType",
    "ProductVersion", "ProtocolVersion", "SerialNumber", "TimeIntervalSince1970",
    "UniqueChipID", "UniqueDeviceID", "WiFiAddress", "ActivationState", "PasswordProtected",
    "CPUArchitecture", "HostAttached", "TelephonyCapability",
]
PRE_SESSION_NETWORK = [k for k in PRE_SESSION_USB
                       if k not in ("UniqueDeviceID", "SerialNumber", "UniqueChipID", "WiFiAddress")]

IDENTITY_KEYS = ("UDID", "DeviceName", "ProductType", "ProductVersion", "SerialNumber",
                 "UniqueChipID", "WiFiAddress", "BuildVersion", "HardwareModel", "DeviceClass")

TOP_KEYS = {"buid", "plist_format", "reusable_service_ports", "phones", "faults",
            "pair_records", "comment", "log_afc_requests", "adverts"}

PHONE_KEYS = set(IDENTITY_KEYS) | {
    "values", "domains", "connection", "device_id", "network_device_id", "product_id",
    "location_id", "connection_speed", "usbmux_serial", "network_address",
    "network_address_format", "interface_index", "service_name", "listen", "attached",
    "timeline", "media_root", "crash_root", "afc", "lockdown", "services", "heartbeat",
    "syslog", "pairing", "paired", "paired_hosts", "shaping", "faults", "comment",
    "new_device_id_on_reattach", "bonjour",
}

AFC_KEYS = {"eof", "max_open_handles", "handle_limit_status", "max_read", "dir_order",
            "log_requests", "block_size", "fs_total_bytes", "fs_free_bytes", "max_packet"}
LOCKDOWN_KEYS = {"plist_format", "session_ssl", "client_cert", "tls_max", "pre_session_values",
                 "pre_session_error", "pair_over_network", "public_key_format", "require_session_for_set",
                 "require_session_for_services", "max_message"}
HEARTBEAT_KEYS = {"interval_ms", "close_after_missed", "first_delay_ms"}
SYSLOG_KEYS = {"lines", "chunks", "delay_ms", "repeat", "close_after", "process", "hostname"}
PAIRING_KEYS = {"script", "pending", "result", "escrow_bag", "check_certs"}
HOST_KEYS = {"host_id", "system_buid", "pair_record_out", "usbmux", "usbmux_ids", "phone_state",
             "wifi_mac", "escrow_bag", "digest", "encoding", "plist_format"}
SHAPING_KEYS = {"preset", "bandwidth", "latency_ms"}
LISTEN_KEYS = {"address", "port"}
TIMELINE_KEYS = {"at_ms", "action"}


class ScenarioError(ValueError):
    pass


def _check_keys(d, allowed, where):
    if not isinstance(d, dict):
        raise ScenarioError("%s must be an object" % where)
    unknown = set(d) - allowed
    if unknown:
        raise ScenarioError("%s: unknown keys %s (known: %s)" % (where, sorted(unknown), ", ".join(sorted(allowed))))


def _path(base, p):
    if p is None:
        return None
    p = os.path.expanduser(str(p))
    return p if os.path.isabs(p) else os.path.normpath(os.path.join(base, p))


def shaping_of(desc, where="shaping"):
    if desc is None:
        return dict(PRESETS["none"])
    if isinstance(desc, str):
        if desc not in PRESETS:
            raise ScenarioError("%s: unknown preset %r (known: %s)" % (where, desc, ", ".join(PRESETS)))
        return dict(PRESETS[desc])
    _check_keys(desc, SHAPING_KEYS, where)
    out = dict(PRESETS[desc.get("preset", "none")])
    for k in ("bandwidth", "latency_ms"):
        if k in desc:
            out[k] = float(desc[k])
    return out


def _mac_from(udid, salt):
    h = 0
    for ch in (udid + salt):
        h = (h * 131 + ord(ch)) & 0xFFFFFFFFFFFF
    b = h.to_bytes(6, "big")
    b = bytes([(b[0] & 0xFC) | 0x00]) + b[1:]
    return ":".join("%02x" % x for x in b)


def _chip_id(udid):
    tail = udid.replace("-", "")[-12:]
    try:
        return int(tail, 16)
    except ValueError:
        return sum(ord(c) << (i % 40) for i, c in enumerate(udid)) & 0xFFFFFFFFFFFF


class PhoneConfig:
    def __init__(self, desc, index, base):
        _check_keys(desc, PHONE_KEYS, "phones[%d]" % index)
        if "UDID" not in desc:
            raise ScenarioError("phones[%d]: UDID is required" % index)
        self.index = index
        self.udid = str(desc["UDID"])
        where = "phone %s" % self.udid
        self.connection = desc.get("connection", "USB")
        if self.connection not in ("USB", "Network", "USB+Network"):
            raise ScenarioError("%s: connection must be USB, Network or USB+Network" % where)
        self.device_id = int(desc.get("device_id", 0))
        self.network_device_id = int(desc.get("network_device_id", 0))
        self.product_id = int(desc.get("product_id", 0x12A8))
        self.location_id = int(desc.get("location_id", 0x01100000 + index))
        self.connection_speed = int(desc.get("connection_speed", 480_000_000))
        self.usbmux_serial = str(desc.get("usbmux_serial", self.udid))
        self.network_address = desc.get("network_address")
        self.network_address_format = desc.get("network_address_format", "linux")
        if self.network_address_format not in ("linux", "bsd"):
            raise ScenarioError("%s: network_address_format must be linux or bsd" % where)
        if self.connection != "USB" and not self.network_address:
            raise ScenarioError("%s: a Network connection needs network_address" % where)
        if self.network_address and not address_allowed(self.network_address):
            raise ScenarioError("%s: network_address must be a loopback address (127.x.y.z)" % where)
        self.interface_index = int(desc.get("interface_index", 0))
        self.attached = bool(desc.get("attached", True))
        self.new_device_id_on_reattach = bool(desc.get("new_device_id_on_reattach", True))

        # Lockdown values.
        wifi = desc.get("WiFiAddress") or _mac_from(self.udid, "wifi")
        self.values = {
            "DeviceName": desc.get("DeviceName", "iPhone"),
            "ProductType": desc.get("ProductType", "iPhone14,2"),
            "ProductVersion": desc.get("ProductVersion", "17.5.1"),
            "BuildVersion": desc.get("BuildVersion", "21F90"),
            "SerialNumber": desc.get("SerialNumber", "F2L" + self.udid.replace("-", "")[-9:].upper()),
            "UniqueChipID": int(desc.get("UniqueChipID", _chip_id(self.udid))),
            "UniqueDeviceID": self.udid,
            "WiFiAddress": wifi,
            "HardwareModel": desc.get("HardwareModel", "D63AP"),
            "DeviceClass": desc.get("DeviceClass", "iPhone"),
            "BluetoothAddress": _mac_from(self.udid, "bt"),
            "ActivationState": "Activated",
            "ActivationStateAcknowledged": True,
            "BasebandVersion": "3.01.00",
            "CPUArchitecture": "arm64e",
            "DeviceColor": "1",
            "FirmwareVersion": "iBoot-10151.122.1",
            "HardwarePlatform": "t8110",
            "HostAttached": True,
            "ModelNumber": "MQ9T3",
            "PasswordProtected": False,
            "ProductName": "iPhone OS",
            "ProtocolVersion": "2",
            "RegionInfo": "LL/A",
            "TelephonyCapability": True,
            "TimeZone": "Europe/Berlin",
            "TimeZoneOffsetFromUTC": 3600.0,
            "TrustedHostAttached": True,
            "Uses24HourClock": True,
        }
        extra = desc.get("values", {})
        if not isinstance(extra, dict):
            raise ScenarioError("%s: values must be an object" % where)
        self.values.update(extra)
        self.domains = {
            "com.apple.mobile.wireless_lockdown": {"EnableWifiConnections": self.connection != "USB",
                                                   "SupportsWifi": True, "SupportsWifiSyncing": True},
            "com.apple.disk_usage": {"TotalDiskCapacity": 128_000_000_000, "AmountDataAvailable": 64_000_000_000},
            "com.apple.mobile.battery": {"BatteryCurrentCapacity": 87, "BatteryIsCharging": True},
        }
        doms = desc.get("domains", {})
        if not isinstance(doms, dict):
            raise ScenarioError("%s: domains must be an object" % where)
        for name, vals in doms.items():
            if vals is None:
                self.domains.pop(name, None)
            else:
                self.domains.setdefault(name, {}).update(vals)

        self.service_name = desc.get("service_name", "%s@fe80::%s._apple-mobdev2._tcp.local."
                                     % (wifi, wifi.replace(":", "")[-4:]))

        listen = desc.get("listen", None if self.connection == "USB" else True)
        self.listen = None
        if listen:
            if listen is True:
                listen = {}
            _check_keys(listen, LISTEN_KEYS, where + ".listen")
            addr = listen.get("address", self.network_address)
            if not address_allowed(addr):
                raise ScenarioError("%s: listen.address must be a loopback address" % where)
            self.listen = (str(addr), int(listen.get("port", 62078)))

        self.timeline = []
        for i, ev in enumerate(desc.get("timeline", [])):
            _check_keys(ev, TIMELINE_KEYS, "%s.timeline[%d]" % (where, i))
            if ev.get("action") not in ("attach", "detach", "paired"):
                raise ScenarioError("%s.timeline[%d]: action must be attach, detach or paired" % (where, i))
            self.timeline.append((float(ev.get("at_ms", 0)), ev["action"]))

        self.media_root = _path(base, desc.get("media_root"))
        self.crash_root = _path(base, desc.get("crash_root"))

        afc = desc.get("afc", {})
        _check_keys(afc, AFC_KEYS, where + ".afc")
        self.afc = {
            "eof": afc.get("eof", "empty"),
            "max_open_handles": int(afc.get("max_open_handles", 128)),
            "handle_limit_status": int(afc.get("handle_limit_status", 3)),
            "max_read": int(afc.get("max_read", 0)),
            "dir_order": afc.get("dir_order", "sorted"),
            "log_requests": bool(afc.get("log_requests", False)),
            "block_size": int(afc.get("block_size", 4096)),
            "fs_total_bytes": int(afc.get("fs_total_bytes", 128_000_000_000)),
            "fs_free_bytes": int(afc.get("fs_free_bytes", 64_000_000_000)),
            "max_packet": int(afc.get("max_packet", 64 << 20)),
        }
        if self.afc["eof"] not in ("empty", "status14"):
            raise ScenarioError("%s.afc.eof must be empty or status14" % where)
        if self.afc["dir_order"] not in ("sorted", "fs", "reverse"):
            raise ScenarioError("%s.afc.dir_order must be sorted, fs or reverse" % where)

        ld = desc.get("lockdown", {})
        _check_keys(ld, LOCKDOWN_KEYS, where + ".lockdown")
        default_pre = PRE_SESSION_USB if self.connection != "Network" else PRE_SESSION_NETWORK
        self.lockdown = {
            "plist_format": ld.get("plist_format", "xml"),
            "session_ssl": bool(ld.get("session_ssl", True)),
            "client_cert": ld.get("client_cert", "host"),
            "tls_max": str(ld.get("tls_max", "1.2")),
            "pre_session_values": list(ld.get("pre_session_values", default_pre)),
            "pre_session_values_network": list(ld.get("pre_session_values", PRE_SESSION_NETWORK)),
            "pre_session_error": ld.get("pre_session_error", "GetProhibited"),
            "pair_over_network": bool(ld.get("pair_over_network", False)),
            "public_key_format": ld.get("public_key_format", "pkcs1-pem"),
            "require_session_for_set": bool(ld.get("require_session_for_set", True)),
            "require_session_for_services": bool(ld.get("require_session_for_services", True)),
            "max_message": int(ld.get("max_message", 1 << 20)),
        }
        if self.lockdown["plist_format"] not in ("xml", "binary"):
            raise ScenarioError("%s.lockdown.plist_format must be xml or binary" % where)
        if self.lockdown["client_cert"] not in ("host", "host_or_root", "any", "none"):
            raise ScenarioError("%s.lockdown.client_cert must be host, host_or_root, any or none" % where)
        if self.lockdown["tls_max"] not in ("1.2", "1.3"):
            raise ScenarioError("%s.lockdown.tls_max must be 1.2 or 1.3" % where)

        services = desc.get("services", {})
        if not isinstance(services, dict):
            raise ScenarioError("%s.services must be an object" % where)
        self.services = {name: {"ssl": False} for name in KNOWN_SERVICES}
        for name, conf in services.items():
            if name not in KNOWN_SERVICES:
                raise ScenarioError("%s.services: unknown service %r (known: %s)" % (where, name, ", ".join(KNOWN_SERVICES)))
            if conf is False or conf is None:
                self.services.pop(name, None)
            else:
                _check_keys(conf, {"ssl"}, "%s.services[%s]" % (where, name))
                self.services[name] = {"ssl": bool(conf.get("ssl", False))}

        hb = desc.get("heartbeat", {})
        _check_keys(hb, HEARTBEAT_KEYS, where + ".heartbeat")
        self.heartbeat = {
            "interval_ms": float(hb.get("interval_ms", 10000)),
            "first_delay_ms": float(hb.get("first_delay_ms", 0)),
            "close_after_missed": int(hb.get("close_after_missed", 0)),
        }

        sl = desc.get("syslog", {})
        _check_keys(sl, SYSLOG_KEYS, where + ".syslog")
        self.syslog = {
            "lines": list(sl.get("lines", ["lumenbox simulated syslog line %d" % i for i in (1, 2, 3)])),
            "chunks": sl.get("chunks"),
            "delay_ms": float(sl.get("delay_ms", 0)),
            "repeat": bool(sl.get("repeat", False)),
            "close_after": bool(sl.get("close_after", False)),
            "process": sl.get("process", "SpringBoard"),
            "hostname": sl.get("hostname", "iPhone"),
        }

        pr = desc.get("pairing", {})
        _check_keys(pr, PAIRING_KEYS, where + ".pairing")
        if "script" in pr:
            script = list(pr["script"])
        else:
            script = ["PairingDialogResponsePending"] * int(pr.get("pending", 0)) + [pr.get("result", "success")]
        if not script:
            raise ScenarioError("%s.pairing.script must not be empty" % where)
        self.pairing = {
            "script": script,
            "escrow_bag": bool(pr.get("escrow_bag", True)),
            "check_certs": bool(pr.get("check_certs", True)),
        }

        hosts = list(desc.get("paired_hosts", []))
        if desc.get("paired") not in (None, False):
            hosts.insert(0, {} if desc["paired"] is True else desc["paired"])
        self.paired_hosts = []
        for i, h in enumerate(hosts):
            _check_keys(h, HOST_KEYS, "%s.paired_hosts[%d]" % (where, i))
            state = h.get("phone_state", "trusted")
            if state not in ("trusted", "unknown", "stale"):
                raise ScenarioError("%s.paired_hosts[%d].phone_state must be trusted, unknown or stale" % (where, i))
            self.paired_hosts.append({
                "host_id": h.get("host_id"),
                "system_buid": h.get("system_buid"),
                "pair_record_out": _path(base, h.get("pair_record_out")),
                "usbmux": bool(h.get("usbmux", i == 0)),
                "usbmux_ids": list(h.get("usbmux_ids", [self.udid])),
                "phone_state": state,
                "wifi_mac": h.get("wifi_mac", "text"),
                "escrow_bag": bool(h.get("escrow_bag", True)),
                "digest": h.get("digest", "sha256"),
                "encoding": h.get("encoding", "pem"),
                "plist_format": h.get("plist_format", "xml"),
            })

        try:
            self.bonjour = bonjour.check_phone_desc(desc.get("bonjour"), where)
        except bonjour.BonjourError as e:
            raise ScenarioError(str(e))
        self.shaping = shaping_of(desc.get("shaping"), where + ".shaping")
        self.fault_descs = list(desc.get("faults", []))
        for i, f in enumerate(self.fault_descs):
            Fault(f, i)  # validates


class Scenario:
    def __init__(self, data, base):
        _check_keys(data, TOP_KEYS, "scenario")
        self.base = base
        self.buid = data.get("buid")
        self.plist_format = data.get("plist_format", "xml")
        if self.plist_format not in ("xml", "binary"):
            raise ScenarioError("plist_format must be xml or binary")
        self.reusable_service_ports = bool(data.get("reusable_service_ports", False))
        self.log_afc_requests = bool(data.get("log_afc_requests", False))
        self.fault_descs = list(data.get("faults", []))
        for i, f in enumerate(self.fault_descs):
            Fault(f, i)
        self.pair_records = {str(k): _path(base, v) for k, v in (data.get("pair_records") or {}).items()}
        try:
            self.adverts = [bonjour.check_advert(a, "adverts[%d]" % i) for i, a in enumerate(data.get("adverts") or [])]
        except bonjour.BonjourError as e:
            raise ScenarioError(str(e))
        phones = data.get("phones", [])
        if not isinstance(phones, list):
            raise ScenarioError("phones must be a list")
        self.phones = [PhoneConfig(p, i, base) for i, p in enumerate(phones)]
        seen = set()
        for p in self.phones:
            if p.udid in seen:
                raise ScenarioError("two phones share the UDID %s" % p.udid)
            seen.add(p.udid)


def load(path_or_json):
    """A scenario from a file path, or from JSON text (starting with '{')."""
    text = path_or_json.strip()
    if text.startswith("{"):
        return Scenario(json.loads(text), os.getcwd())
    with open(path_or_json, encoding="utf-8") as f:
        data = json.load(f)
    return Scenario(data, os.path.dirname(os.path.abspath(path_or_json)))
