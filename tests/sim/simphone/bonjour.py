"""Bonjour announcements of network phones over multicast DNS.

The announcements come from python3-zeroconf, an advertiser independent of
the program under test, so the program's own mDNS querier is checked
against someone else's encoder. Announcing is allowed only inside a private
network namespace (see netns.py): a test never multicasts on the machine's
interfaces.

A phone with "bonjour" announces "_apple-mobdev2._tcp" with its instance name
(Wi-Fi MAC "@" more text), its lockdown listener's address and port, and a
text record with "identifier" (the UDID) and the "authTag" of each trusted
host. Top-level "adverts" announce anything else (link-local-only hosts,
instances with odd names, listeners that never answer).
"""

import base64
import logging
import socket

from . import certs
from .netns import in_private_netns

log = logging.getLogger("phonesim")

SERVICE = "_apple-mobdev2._tcp.local."
PHONE_KEYS = {"instance", "port", "addresses", "host", "txt", "auth_tags", "identifier"}
ADVERT_KEYS = {"instance", "port", "addresses", "host", "txt"}


class BonjourError(ValueError):
    pass


def check_phone_desc(desc, where):
    if desc in (None, False):
        return None
    if desc is True:
        desc = {}
    if not isinstance(desc, dict):
        raise BonjourError("%s.bonjour must be true or an object" % where)
    unknown = set(desc) - PHONE_KEYS
    if unknown:
        raise BonjourError("%s.bonjour: unknown keys %s (known: %s)" % (where, sorted(unknown), sorted(PHONE_KEYS)))
    return dict(desc)


def check_advert(desc, where):
    if not isinstance(desc, dict):
        raise BonjourError("%s must be an object" % where)
    unknown = set(desc) - ADVERT_KEYS
    if unknown:
        raise BonjourError("%s: unknown keys %s (known: %s)" % (where, sorted(unknown), sorted(ADVERT_KEYS)))
    for k in ("instance", "port"):
        if k not in desc:
            raise BonjourError("%s needs %s" % (where, k))
    return dict(desc)


def _txt(entries):
    return {str(k): (v if isinstance(v, bytes) else str(v).encode()) for k, v in entries.items()}


def phone_advert(phone):
    """The announcement of one phone from its configuration and trusted hosts."""
    cfg = phone.cfg
    desc = cfg.bonjour
    instance = desc.get("instance") or cfg.service_name.split("._apple-mobdev2")[0]
    listen = cfg.listen
    port = desc.get("port") or (getattr(phone, "listen_port", None) or (listen[1] if listen else 62078))
    addresses = desc.get("addresses") or ([listen[0]] if listen else [cfg.network_address])
    host = desc.get("host") or "iPhone-%s.local." % phone.udid.replace("-", "")[-6:]
    txt = {}
    identifier = desc.get("identifier", phone.udid)
    if desc.get("auth_tags", True):
        txt["identifier"] = identifier
        with phone.lock:
            hosts = [h for h in phone.hosts.values() if h.state == "trusted"]
        for i, h in enumerate(hosts):
            key = "authTag" if len(hosts) == 1 else "authTag#%d" % (i + 1)
            txt[key] = base64.b64encode(certs.mobdev2_auth_tag(h.host_id, identifier)).decode()
    txt.update(desc.get("txt") or {})
    return {"instance": instance, "port": int(port), "addresses": list(addresses), "host": host, "txt": txt,
            "phone": phone.udid}


class Advertiser:
    def __init__(self, sim):
        self.sim = sim
        self.zc = None
        self.infos = []

    def adverts(self):
        out = [phone_advert(p) for p in self.sim.phones if p.cfg.bonjour is not None and p.attached]
        for a in self.sim.scenario.adverts:
            out.append({"instance": a["instance"], "port": int(a["port"]), "addresses": list(a.get("addresses", [])),
                        "host": a.get("host") or "advert-%d.local." % len(out), "txt": dict(a.get("txt") or {}),
                        "phone": None})
        return out

    def start(self):
        ads = self.adverts()
        if not ads:
            return
        if not in_private_netns():
            raise OSError("Bonjour announcements need a private network namespace (the test's veth pair); "
                          "refusing to multicast on this machine's interfaces")
        from zeroconf import IPVersion, ServiceInfo, Zeroconf  # python3-zeroconf

        self.zc = Zeroconf(ip_version=IPVersion.V4Only)
        for a in ads:
            info = ServiceInfo(SERVICE, "%s.%s" % (a["instance"], SERVICE), port=a["port"],
                               properties=_txt(a["txt"]), server=a["host"],
                               addresses=[socket.inet_aton(x) for x in a["addresses"]])
            self.zc.register_service(info, allow_name_change=False)
            self.infos.append(info)
            self.sim.events.emit("bonjour.registered", phone=a["phone"], instance=a["instance"], port=a["port"],
                                 addresses=a["addresses"], host=a["host"], txt=sorted(a["txt"]))
            log.info("bonjour: announced %r on %s:%d", a["instance"], a["addresses"], a["port"])

    def stop(self):
        if self.zc is None:
            return
        try:
            self.zc.unregister_all_services()
        finally:
            self.zc.close()
            self.zc = None
