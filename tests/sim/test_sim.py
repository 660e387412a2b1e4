#!/usr/bin/python3
"""Self-tests of the simulated phone, driven over its sockets by raw clients."""

import hashlib
import itertools
import os
import plistlib
import socket
import struct
import sys
import shutil
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simclient import (Afc, Lockdown, Mux, SimProcess, afc_frame, closed_by_peer,  # noqa: E402
                       first_device_id, open_service, read_record, recv_exact, tunnel)
from simphone.stream import Link  # noqa: E402
from simphone import certs  # noqa: E402

UDID = "00008110-001A2B3C4D5E6F70"
UDID2 = "00008030-000A11112222333E"
BIG = os.urandom(3 * 1024 * 1024 + 17)


def media_files():
    files = {
        "media/DCIM/100APPLE/IMG_0001.JPG": b"\xff\xd8\xff\xe0" + b"jpeg" * 100,
        "media/DCIM/100APPLE/IMG_0002.MOV": BIG,
        "media/DCIM/101APPLE/IMG_0101.HEIC": b"heic" * 10,
        "media/PhotoData/Photos.sqlite": b"SQLite format 3\0" + bytes(4080),
        "crash/report.ips": b"crash report",
    }
    for i in range(30):
        files["media/DCIM/102APPLE/IMG_%04d.JPG" % (200 + i)] = b"x" * (i + 1)
    return files


class MuxFramingTest(unittest.TestCase):
    """The multiplexer socket: framing, device list, pair records, events."""

    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess({
            "buid": "11111111-2222-4333-8444-555555555555",
            "phones": [
                {"UDID": UDID, "DeviceName": "Alpha", "device_id": 7, "paired": {"pair_record_out": "alpha.plist"},
                 "connection_speed": 480000000, "product_id": 4776},
                {"UDID": UDID2, "DeviceName": "Beta", "connection": "Network", "network_address": "127.0.0.1",
                 "listen": False, "interface_index": 4},
                {"UDID": "00008101-000B22223333444F", "connection": "Network", "network_address": "127.0.0.1",
                 "listen": False, "network_address_format": "bsd"},
            ]}, tcp_port=0)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_list_devices_reply_shape_and_tag(self):
        m = Mux(self.sim.socket)
        m.send({"MessageType": "ListDevices"})
        m.send({"MessageType": "ListDevices", "ProgName": "x", "ClientVersionString": "y", "kLibUSBMuxVersion": 3})
        for want_tag in (1, 2):
            length, version, mtype, tag, body = m.recv_raw()
            self.assertEqual((version, mtype, tag), (1, 8, want_tag))
            self.assertEqual(length, 16 + len(body))
            self.assertTrue(body.startswith(b"<?xml"))
            devs = plistlib.loads(body)["DeviceList"]
            self.assertEqual(len(devs), 3)
        usb = devs[0]
        self.assertEqual(usb["DeviceID"], 7)
        self.assertEqual(usb["MessageType"], "Attached")
        p = usb["Properties"]
        self.assertEqual((p["SerialNumber"], p["ConnectionType"], p["ConnectionSpeed"], p["ProductID"], p["DeviceID"]),
                         (UDID, "USB", 480000000, 4776, 7))
        m.close()

    def test_network_address_blob_forms(self):
        devs = {d["Properties"]["SerialNumber"]: d["Properties"] for d in Mux(self.sim.socket).list_devices()}
        linux = devs[UDID2]
        self.assertEqual(linux["ConnectionType"], "Network")
        self.assertEqual(linux["NetworkAddress"][:2], b"\x02\x00")
        self.assertEqual(linux["NetworkAddress"][4:8], bytes([127, 0, 0, 1]))
        self.assertEqual(linux["InterfaceIndex"], 4)
        self.assertIn("@", linux["EscapedFullServiceName"])
        bsd = devs["00008101-000B22223333444F"]
        self.assertEqual(bsd["NetworkAddress"][:2], b"\x10\x02")
        self.assertEqual(bsd["NetworkAddress"][4:8], bytes([127, 0, 0, 1]))

    def test_tcp_transport_serves_the_same(self):
        port = self.sim.phones_json()["tcp_port"]
        m = Mux(tcp=("127.0.0.1", port))
        self.assertEqual(len(m.list_devices()), 3)
        m.close()

    def test_unknown_message_and_binary_protocol(self):
        m = Mux(self.sim.socket)
        self.assertEqual(m.request({"MessageType": "Frobnicate"}), {"MessageType": "Result", "Number": 1})
        # The old binary protocol gets a binary "bad version" result.
        m.sock.sendall(struct.pack("<IIII", 16, 0, 3, 9))
        length, version, mtype, tag, body = m.recv_raw()
        self.assertEqual((mtype, tag, struct.unpack("<I", body)[0]), (1, 9, 6))
        m.close()

    def test_read_buid(self):
        self.assertEqual(Mux(self.sim.socket).request({"MessageType": "ReadBUID"})["BUID"],
                         "11111111-2222-4333-8444-555555555555")

    def test_pair_records_read_save_delete(self):
        m = Mux(self.sim.socket)
        rec = m.request({"MessageType": "ReadPairRecord", "PairRecordID": UDID})
        data = rec["PairRecordData"]
        self.assertIsInstance(data, bytes)
        with open(self.sim.path("alpha.plist"), "rb") as f:
            self.assertEqual(f.read(), data)
        pr = plistlib.loads(data)
        for k in ("HostCertificate", "HostPrivateKey", "RootCertificate", "RootPrivateKey", "DeviceCertificate",
                  "HostID", "SystemBUID", "EscrowBag", "WiFiMACAddress"):
            self.assertIn(k, pr)
        self.assertEqual(pr["SystemBUID"], "11111111-2222-4333-8444-555555555555")
        self.assertEqual(m.request({"MessageType": "ReadPairRecord", "PairRecordID": "nope"}),
                         {"MessageType": "Result", "Number": 2})
        self.assertEqual(m.request({"MessageType": "SavePairRecord", "PairRecordID": "saved-1",
                                    "PairRecordData": b"abc", "DeviceID": 7})["Number"], 0)
        self.assertEqual(m.request({"MessageType": "ReadPairRecord", "PairRecordID": "saved-1"})["PairRecordData"], b"abc")
        self.assertEqual(m.request({"MessageType": "DeletePairRecord", "PairRecordID": "saved-1"})["Number"], 0)
        self.assertEqual(m.request({"MessageType": "ReadPairRecord", "PairRecordID": "saved-1"})["Number"], 2)
        m.close()

    def test_provisioned_record_is_a_usable_identity(self):
        pr = read_record(self.sim.path("alpha.plist"))
        root = certs.load_cert(pr["RootCertificate"])
        host = certs.load_cert(pr["HostCertificate"])
        dev = certs.load_cert(pr["DeviceCertificate"])
        self.assertTrue(certs.signed_by(host, root))
        self.assertTrue(certs.signed_by(dev, root))
        self.assertTrue(certs.same_public_key(host, certs.load_key(pr["HostPrivateKey"]).public_key()))
        self.assertEqual(os.stat(self.sim.path("alpha.plist")).st_mode & 0o777, 0o600)

    def test_connect_results(self):
        m = Mux(self.sim.socket)
        self.assertEqual(m.connect(999, 62078), 2)          # no such device
        self.assertEqual(m.connect(7, 1234), 3)             # nothing listens there
        m.close()
        s = tunnel(self.sim.socket, 7, 62078)
        reply = Lockdown(s).call({"Request": "QueryType"})
        self.assertEqual(reply, {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"})
        s.close()
        self.sim.wait_event("usbmux.connect", lambda e: e.get("port") == 62078 and e["result"] == 0)
        # 62078 travels in network byte order in the 16-bit field: 32498
        self.sim.wait_event("usbmux.request", lambda e: e["message"] == "Connect" and e.get("PortNumber") == 32498)


class BinaryMuxTest(unittest.TestCase):
    def test_binary_plist_replies(self):
        with SimProcess({"plist_format": "binary", "phones": [{"UDID": UDID, "lockdown": {"plist_format": "binary"}}]}) as sim:
            m = Mux(sim.socket)
            m.send({"MessageType": "ListDevices"})
            _, _, mtype, _, body = m.recv_raw()
            self.assertTrue(body.startswith(b"bplist00"))
            dev = plistlib.loads(body)["DeviceList"][0]["DeviceID"]
            m.close()
            s = tunnel(sim.socket, dev, 62078)
            s.sendall(struct.pack(">I", len(plistlib.dumps({"Request": "QueryType"}))) + plistlib.dumps({"Request": "QueryType"}))
            (n,) = struct.unpack(">I", recv_exact(s, 4))
            self.assertTrue(recv_exact(s, n).startswith(b"bplist00"))
            s.close()


class EventsTest(unittest.TestCase):
    def test_listen_attach_detach_and_timeline(self):
        scen = {"phones": [
            {"UDID": UDID},
            {"UDID": UDID2, "attached": False, "timeline": [{"at_ms": 300, "action": "attach"}]},
        ]}
        with SimProcess(scen) as sim:
            m = Mux(sim.socket)
            self.assertEqual(m.request({"MessageType": "Listen", "ClientVersionString": "t", "ProgName": "t",
                                        "kLibUSBMuxVersion": 3}), {"MessageType": "Result", "Number": 0})
            mtype, tag, ev = m.recv()
            self.assertEqual((ev["MessageType"], ev["Properties"]["SerialNumber"], tag), ("Attached", UDID, 0))
            first_id = ev["DeviceID"]
            _, _, ev = m.recv()  # the scripted attach
            self.assertEqual((ev["MessageType"], ev["Properties"]["SerialNumber"]), ("Attached", UDID2))
            # A tunnel to a phone that is then unplugged is cut.
            s = tunnel(sim.socket, first_id, 62078)
            self.assertTrue(sim.control(cmd="detach", udid=UDID)["changed"])
            _, _, ev = m.recv()
            self.assertEqual(ev, {"MessageType": "Detached", "DeviceID": first_id})
            self.assertTrue(closed_by_peer(s))
            self.assertEqual(Mux(sim.socket).connect(first_id, 62078), 2)
            sim.control(cmd="attach", udid=UDID)
            _, _, ev = m.recv()
            self.assertEqual(ev["MessageType"], "Attached")
            self.assertNotEqual(ev["DeviceID"], first_id)  # a new plug gets a new handle
            # Saving a pair record for a phone announces it as paired.
            Mux(sim.socket).request({"MessageType": "SavePairRecord", "PairRecordID": UDID, "PairRecordData": b"x"})
            _, _, ev = m.recv()
            self.assertEqual(ev["MessageType"], "Paired")
            m.close()


class LockdownTest(unittest.TestCase):
    """Lockdown without a session and with one, TLS, services."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="simtls-")
        cls.sim = SimProcess({"phones": [
            {"UDID": UDID, "DeviceName": "Alpha", "ProductType": "iPhone15,3", "ProductVersion": "17.4",
             "media_root": "media", "paired_hosts": [{"pair_record_out": "host.plist"},
                                                      {"pair_record_out": "unknown.plist", "phone_state": "unknown", "usbmux": False},
                                                      {"pair_record_out": "stale.plist", "phone_state": "stale", "usbmux": False}],
             "services": {"com.apple.mobile.heartbeat": {"ssl": True}},
             "heartbeat": {"interval_ms": 50}, "syslog": {"lines": ["one", "two"]},
             "faults": [{"service": "lockdown", "kind": "missing_value", "keys": ["HardwareModel"]}]},
        ]}, files=media_files())
        cls.dev = first_device_id(cls.sim.socket)
        cls.rec = read_record(cls.sim.path("host.plist"))

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def ld(self):
        return Lockdown(tunnel(self.sim.socket, self.dev, 62078))

    def session(self):
        ld = self.ld()
        r = ld.start_session(self.rec)
        self.assertTrue(r["EnableSessionSSL"])
        ld.start_tls(self.rec, tmpdir=self.tmp)
        return ld

    def test_values_before_a_session(self):
        ld = self.ld()
        cases = [
            ("DeviceName", None, {"Value": "Alpha"}),
            ("ProductType", None, {"Value": "iPhone15,3"}),
            ("UniqueDeviceID", None, {"Value": UDID}),
            ("BluetoothAddress", None, {"Error": "GetProhibited"}),
            ("NoSuchKey", None, {"Error": "MissingValue"}),
            ("HardwareModel", None, {"Error": "MissingValue"}),   # hidden by a fault
            ("EnableWifiConnections", "com.apple.mobile.wireless_lockdown", {"Value": False}),
        ]
        for key, domain, want in cases:
            with self.subTest(key=key):
                r = ld.get_value(key, domain)
                self.assertEqual(r["Request"], "GetValue")
                for k, v in want.items():
                    self.assertEqual(r.get(k), v)
        whole = ld.get_value()["Value"]
        self.assertEqual(whole["DeviceName"], "Alpha")
        self.assertNotIn("BluetoothAddress", whole)
        pub = ld.get_value("DevicePublicKey")["Value"]
        self.assertTrue(pub.startswith(b"-----BEGIN RSA PUBLIC KEY-----"))
        self.assertEqual(ld.call({"Request": "SetValue", "Key": "X", "Value": 1})["Error"], "SessionInactive")
        self.assertEqual(ld.start_service("com.apple.afc")["Error"], "SessionInactive")
        self.assertEqual(ld.call({"Request": "Nonsense"})["Error"], "InvalidRequest")
        ld.close()

    def test_session_refusals(self):
        for name, want in (("unknown.plist", "InvalidHostID"), ("stale.plist", "InvalidPairRecord")):
            with self.subTest(record=name):
                ld = self.ld()
                r = ld.start_session(read_record(self.sim.path(name)))
                self.assertEqual(r["Error"], want)
                # the connection stays usable
                self.assertEqual(ld.call({"Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")
                ld.close()

    def test_tls_session_and_stop(self):
        ld = self.session()
        r = ld.get_value("BluetoothAddress")
        self.assertIn("Value", r)
        ld.call({"Request": "SetValue", "Domain": "com.apple.mobile.wireless_lockdown",
                 "Key": "EnableWifiConnections", "Value": True})
        self.assertIs(ld.get_value("EnableWifiConnections", "com.apple.mobile.wireless_lockdown")["Value"], True)
        self.assertEqual(ld.call({"Request": "StopSession", "SessionID": "x"}), {"Request": "StopSession"})
        ld.stop_tls()
        # plain framing again
        self.assertEqual(ld.call({"Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")
        ld.close()
        ev = self.sim.wait_event("lockdown.tls_established", lambda e: e["service"] == "lockdown")
        self.assertEqual(ev["client_cert"], "host")
        self.assertTrue(ev["accepted"])
        self.sim.wait_event("lockdown.session_stopped")
        self.sim.control(cmd="set_value", domain="com.apple.mobile.wireless_lockdown", key="EnableWifiConnections",
                         value=False)

    def test_root_certificate_refused_by_strict_phone(self):
        ld = self.ld()
        ld.start_session(self.rec)
        ld.start_tls(self.rec, cert_key="RootCertificate", key_key="RootPrivateKey", tmpdir=self.tmp)
        self.assertTrue(closed_by_peer(ld.sock))
        self.sim.wait_event("lockdown.tls_rejected", lambda e: e["client_cert"] == "root")

    def test_start_service_ports_are_single_use(self):
        ld = self.session()
        r = ld.start_service("com.apple.afc")
        self.assertEqual((r["Service"], r["EnableServiceSSL"]), ("com.apple.afc", False))
        s = tunnel(self.sim.socket, self.dev, r["Port"])
        self.assertEqual(Afc(s).read_dir("/DCIM"), [".", "..", "100APPLE", "101APPLE", "102APPLE"])
        with self.assertRaises(ConnectionRefusedError):
            tunnel(self.sim.socket, self.dev, r["Port"])
        self.assertEqual(ld.start_service("com.apple.nope")["Error"], "InvalidService")
        s.close()
        ld.close()

    def test_heartbeat_with_service_tls(self):
        ld, s = open_service(self.sim, self.dev, self.rec, "com.apple.mobile.heartbeat", self.tmp)
        hb = Lockdown(s, label=None)
        for _ in range(3):
            msg = hb.recv()
            self.assertEqual(msg["Command"], "Marco")
            hb.send({"Command": "Polo"})
        self.sim.wait_event("heartbeat.polo", lambda e: e["count"] >= 3)
        self.sim.wait_event("lockdown.tls_established", lambda e: e["service"] == "com.apple.mobile.heartbeat")
        s.close()
        ld.close()

    def test_syslog_relay_lines(self):
        ld, s = open_service(self.sim, self.dev, self.rec, "com.apple.syslog_relay", self.tmp)
        buf = b""
        s.settimeout(5)
        while buf.count(b"\0") < 2:
            buf += s.recv(4096)
        msgs = [m for m in buf.split(b"\0") if m]
        self.assertTrue(msgs[0].endswith(b": one\n"), msgs)
        self.assertTrue(msgs[1].endswith(b": two\n"), msgs)
        self.assertFalse(closed_by_peer(s, timeout=0.3))  # the relay stays open
        s.close()
        ld.close()

    def test_afc_pipelined_stats_in_one_write(self):
        ld, s = open_service(self.sim, self.dev, self.rec, "com.apple.afc", self.tmp)
        names = ["IMG_%04d.JPG" % (200 + i) for i in range(23)]
        paths = ["/DCIM/102APPLE/" + n for n in names[:11]] + ["/DCIM/102APPLE/MISSING.JPG"] + \
                ["/DCIM/102APPLE/" + n for n in names[11:]]
        blob = b"".join(afc_frame(10, p.encode() + b"\0", pkt=100 + i) for i, p in enumerate(paths))
        self.assertEqual(len(paths), 24)
        s.sendall(blob)
        a = Afc(s)
        for i, p in enumerate(paths):
            op, pkt, data = a.recv()
            self.assertEqual(pkt, 100 + i)
            if "MISSING" in p:
                self.assertEqual((op, struct.unpack("<Q", data)[0]), (1, 8))
            else:
                kv = dict(zip(*[iter(data.split(b"\0")[:-1])] * 2))
                self.assertEqual(op, 2)
                self.assertEqual(kv[b"st_ifmt"], b"S_IFREG")
                self.assertEqual(int(kv[b"st_size"]), int(p[-8:-4]) - 200 + 1)
        s.close()
        ld.close()


class AfcTest(unittest.TestCase):
    """AFC over a folder: operations, paths, EOF, limits, request splitting."""

    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess({"phones": [
            {"UDID": UDID, "media_root": "media", "crash_root": "crash", "paired": {"pair_record_out": "pr.plist"},
             "afc": {"max_open_handles": 3}},
            {"UDID": UDID2, "media_root": "media", "paired": {"pair_record_out": "pr2.plist"},
             "afc": {"eof": "status14"}},
        ]}, files=media_files())
        cls.rec = read_record(cls.sim.path("pr.plist"))
        cls.rec2 = read_record(cls.sim.path("pr2.plist"))
        cls.dev = first_device_id(cls.sim.socket, UDID)
        cls.dev2 = first_device_id(cls.sim.socket, UDID2)
        cls.tmp = tempfile.mkdtemp()
        os.symlink("/etc", cls.sim.path("media/DCIM/escape"))

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def afc(self, dev=None, rec=None, service="com.apple.afc"):
        ld, s = open_service(self.sim, dev or self.dev, rec or self.rec, service, self.tmp)
        self.addCleanup(ld.close)
        self.addCleanup(s.close)
        return Afc(s)

    def test_stat_forms(self):
        a = self.afc()
        mt = os.stat(self.sim.path("media/DCIM/100APPLE/IMG_0002.MOV")).st_mtime_ns
        cases = [
            ("/DCIM/100APPLE/IMG_0002.MOV", {"st_ifmt": "S_IFREG", "st_size": str(len(BIG)), "st_mtime": str(mt)}),
            ("DCIM/100APPLE/IMG_0002.MOV", {"st_ifmt": "S_IFREG"}),
            ("./DCIM/100APPLE/IMG_0002.MOV", {"st_ifmt": "S_IFREG"}),
            ("/DCIM//100APPLE/./IMG_0002.MOV", {"st_ifmt": "S_IFREG"}),
            ("/DCIM/100APPLE", {"st_ifmt": "S_IFDIR"}),
            ("/", {"st_ifmt": "S_IFDIR"}),
            ("/DCIM/escape", {"st_ifmt": "S_IFLNK", "st_linktarget": "/etc"}),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                kv = a.stat(path)
                self.assertIsInstance(kv, dict)
                for k in ("st_size", "st_blocks", "st_nlink", "st_ifmt", "st_mtime", "st_birthtime"):
                    self.assertIn(k, kv)
                for k, v in want.items():
                    self.assertEqual(kv[k], v)

    def test_statuses(self):
        a = self.afc()
        cases = [
            (lambda: a.stat("/DCIM/none.jpg"), 8),
            (lambda: a.stat("/../etc/passwd"), 10),
            (lambda: a.read_dir("/DCIM/../../etc"), 10),
            (lambda: a.open("/DCIM/escape/passwd"), ("status", 10)),
            (lambda: a.read_dir("/nope"), 8),
            (lambda: a.open("/DCIM/100APPLE"), ("status", 9)),
            (lambda: a.open("/DCIM/100APPLE/IMG_0001.JPG", mode=3), ("status", 10)),
            (lambda: a.open("/missing"), ("status", 8)),
            (lambda: a.seek(12345, 0), 7),
        ]
        for i, (fn, want) in enumerate(cases):
            with self.subTest(case=i):
                self.assertEqual(fn(), want)
        op, data = a.call(99)
        self.assertEqual((op, struct.unpack("<Q", data)[0]), (1, 15))
        # ".." inside the tree is fine
        self.assertEqual(a.stat("/DCIM/100APPLE/../101APPLE")["st_ifmt"], "S_IFDIR")

    def test_read_seek_tell_and_empty_eof(self):
        a = self.afc()
        self.assertEqual(hashlib.sha256(a.read_all("/DCIM/100APPLE/IMG_0002.MOV", chunk=1 << 20)).digest(),
                         hashlib.sha256(BIG).digest())
        h = a.open("/DCIM/100APPLE/IMG_0002.MOV")
        self.assertEqual(a.seek(h, 1000), 0)
        self.assertEqual(a.tell(h), 1000)
        op, data = a.read(h, 10)
        self.assertEqual((op, data), (2, BIG[1000:1010]))
        self.assertEqual(a.seek(h, -5, whence=2), 0)
        op, data = a.read(h, 100)
        self.assertEqual(data, BIG[-5:])
        op, data = a.read(h, 100)
        self.assertEqual((op, data), (2, b""))  # end of file: an empty data reply
        self.assertEqual(a.close_handle(h), 0)

    def test_status14_eof(self):
        a = self.afc(self.dev2, self.rec2)
        h = a.open("/DCIM/100APPLE/IMG_0001.JPG")
        op, data = a.read(h, 1 << 20)
        self.assertEqual(len(data), 404)
        op, data = a.read(h, 1 << 20)
        self.assertEqual((op, struct.unpack("<Q", data)[0]), (1, 14))

    def test_handle_limit(self):
        a = self.afc()
        hs = [a.open("/DCIM/100APPLE/IMG_0001.JPG") for _ in range(3)]
        self.assertTrue(all(isinstance(h, int) for h in hs))
        self.assertEqual(a.open("/DCIM/100APPLE/IMG_0001.JPG"), ("status", 3))
        a.close_handle(hs[0])
        self.assertIsInstance(a.open("/DCIM/100APPLE/IMG_0001.JPG"), int)

    def test_requests_split_and_joined_arbitrarily(self):
        a = self.afc()
        requests = [afc_frame(3, b"/DCIM\0", pkt=1), afc_frame(10, b"/DCIM/100APPLE/IMG_0001.JPG\0", pkt=2),
                    afc_frame(11, b"", pkt=3)]
        frames = b"".join(requests)
        ends = list(itertools.accumulate(len(r) for r in requests))
        replies = []
        # Dribbled seven bytes at a time. Once a piece completes a request,
        # that request's reply is read before the next piece goes out: the
        # reply shows the phone has read the piece, which also holds the start
        # of the next request, so that request arrives split for certain.
        for i in range(0, len(frames), 7):
            a.sock.sendall(frames[i:i + 7])
            while len(replies) < len(ends) and ends[len(replies)] <= i + 7:
                replies.append(a.recv())
        self.assertEqual(len(replies), 3)
        op, pkt, data = replies[0]
        self.assertEqual((op, pkt), (2, 1))
        op, pkt, data = replies[1]
        self.assertEqual((op, pkt), (2, 2))
        op, pkt, data = replies[2]
        info = dict(zip(*[iter(data.split(b"\0")[:-1])] * 2))
        self.assertEqual((op, pkt, info[b"Model"]), (2, 3, b"iPhone14,2"))

    def test_reply_not_held_back_by_a_partial_next_request(self):
        a = self.afc()
        second = afc_frame(10, b"/DCIM/100APPLE/IMG_0001.JPG\0", pkt=2)
        a.sock.sendall(afc_frame(3, b"/DCIM\0", pkt=1) + second[:45])
        a.sock.settimeout(5)
        op, pkt, data = a.recv()
        self.assertEqual((op, pkt), (2, 1))
        a.sock.sendall(second[45:])
        op, pkt, data = a.recv()
        self.assertEqual((op, pkt), (2, 2))

    def test_read_directory_lists_dot_entries(self):
        a = self.afc()
        self.assertEqual(a.read_dir("/DCIM/100APPLE"), [".", "..", "IMG_0001.JPG", "IMG_0002.MOV"])

    def test_crash_report_copy_service(self):
        a = self.afc(service="com.apple.crashreportcopymobile")
        self.assertEqual(a.read_dir("/"), [".", "..", "report.ips"])
        self.assertEqual(a.read_all("/report.ips"), b"crash report")


class PairingTest(unittest.TestCase):
    """Pair request sequences: pending dialogs, refusals, certificate checks."""

    def pair_request(self, ld, host_id="AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", wrong_key=False, wrong_root=False):
        pub = ld.get_value("DevicePublicKey")["Value"]
        ident = certs.HostIdentity(host_id, "BBBBBBBB-0000-4000-8000-000000000000", digest="sha1")
        from cryptography.hazmat.primitives import serialization
        key = serialization.load_pem_public_key(pub.replace(b"RSA PUBLIC KEY", b"PUBLIC KEY")) \
            if b"BEGIN PUBLIC KEY" in pub else serialization.load_pem_public_key(_pkcs1_to_spki(pub))
        if wrong_key:
            key = certs.new_key().public_key()
        signer = certs.HostIdentity() if wrong_root else ident
        dev = signer.device_cert_for(key)
        req = {"Request": "Pair", "ProtocolVersion": "2", "PairingOptions": {"ExtendedPairingErrors": True},
               "PairRecord": {"HostID": ident.host_id, "SystemBUID": ident.system_buid,
                              "HostCertificate": certs.cert_pem(ident.host_cert),
                              "RootCertificate": certs.cert_pem(ident.root_cert),
                              "DeviceCertificate": certs.cert_pem(dev)}}
        return req, ident, dev

    def test_scripts(self):
        cases = [
            ({"pending": 2}, ["PairingDialogResponsePending", "PairingDialogResponsePending", None]),
            ({"result": "UserDeniedPairing"}, ["UserDeniedPairing"]),
            ({"pending": 1, "result": "UserDeniedPairing"}, ["PairingDialogResponsePending", "UserDeniedPairing"]),
            ({"result": "PasswordProtected"}, ["PasswordProtected"]),
            ({"result": "InvalidHostID"}, ["InvalidHostID"]),
            ({"script": ["MCProtected", "success"]}, ["MCProtected", None]),
        ]
        phones = [{"UDID": "00008110-0000000000000%03d" % i, "pairing": p} for i, (p, _) in enumerate(cases)]
        with SimProcess({"phones": phones}) as sim:
            for i, (_, answers) in enumerate(cases):
                with self.subTest(case=i):
                    ld = Lockdown(tunnel(sim.socket, first_device_id(sim.socket, phones[i]["UDID"]), 62078))
                    req, ident, dev = self.pair_request(ld)
                    for want in answers:
                        r = ld.call(req)
                        self.assertEqual(r.get("Error"), want, r)
                    if answers[-1] is None:
                        self.assertIsInstance(r["EscrowBag"], bytes)
                    ld.close()

    def test_success_then_session_with_that_host(self):
        with SimProcess({"phones": [{"UDID": UDID}]}) as sim:
            dev_id = first_device_id(sim.socket)
            ld = Lockdown(tunnel(sim.socket, dev_id, 62078))
            req, ident, dev = self.pair_request(ld)
            self.assertEqual(ld.start_session({"HostID": ident.host_id, "SystemBUID": ident.system_buid})["Error"],
                             "InvalidHostID")
            r = ld.call(req)
            self.assertNotIn("Error", r)
            ld.close()
            ev = sim.wait_event("pair.request")
            self.assertTrue(all(v for k, v in ev["checks"].items() if k != "device_cert_sig"))
            self.assertEqual(ev["checks"]["device_cert_sig"], "sha1")
            self.assertFalse(ev["has_private_key"])
            record = {"HostID": ident.host_id, "SystemBUID": ident.system_buid,
                      "HostCertificate": certs.cert_pem(ident.host_cert), "HostPrivateKey": certs.key_pem(ident.host_key)}
            ld = Lockdown(tunnel(sim.socket, dev_id, 62078))
            r = ld.start_session(record)
            self.assertTrue(r["EnableSessionSSL"])
            ld.start_tls(record)
            # the phone presents the device certificate the host made for it
            self.assertEqual(ld.sock.getpeercert(binary_form=True), certs.cert_der(dev))
            self.assertEqual(ld.get_value("UniqueDeviceID")["Value"], UDID)
            ld.close()

    def test_certificate_checks(self):
        cases = [({"wrong_key": True}, "device cert holds device key failed"),
                 ({"wrong_root": True}, "device cert signed by root failed")]
        with SimProcess({"phones": [{"UDID": UDID}]}) as sim:
            dev_id = first_device_id(sim.socket)
            for kw, problem in cases:
                with self.subTest(problem=problem):
                    ld = Lockdown(tunnel(sim.socket, dev_id, 62078))
                    req, _, _ = self.pair_request(ld, **kw)
                    self.assertEqual(ld.call(req)["Error"], "InvalidPairRecord")
                    ld.close()
                    sim.wait_event("pair.request", lambda e: e.get("problem") == problem)
            ld = Lockdown(tunnel(sim.socket, dev_id, 62078))
            req, _, _ = self.pair_request(ld)
            del req["PairRecord"]["DeviceCertificate"]
            self.assertEqual(ld.call(req)["Error"], "InvalidPairRecord")

    def test_network_connection_refuses_pairing(self):
        addr = "127.0.%d.%d" % (os.getpid() % 200 + 20, 9)
        with SimProcess({"phones": [{"UDID": UDID, "connection": "Network", "network_address": addr,
                                     "listen": {"port": 0}}]}) as sim:
            port = sim.phones_json()["phones"][0]["lockdown_listen"][1]
            ld = Lockdown(socket.create_connection((addr, port), timeout=10))
            self.assertEqual(ld.get_value("DeviceName")["Value"], "iPhone")
            self.assertEqual(ld.get_value("UniqueDeviceID")["Error"], "GetProhibited")
            req, _, _ = self.pair_request(ld)
            self.assertEqual(ld.call(req)["Error"], "PairingProhibitedOverThisConnection")


def _pkcs1_to_spki(pem):
    from cryptography.hazmat.primitives import serialization
    return serialization.load_pem_public_key(pem).public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


class DirectNetworkTest(unittest.TestCase):
    def test_session_and_services_over_tcp(self):
        addr = "127.0.%d.%d" % (os.getpid() % 200 + 20, 11)
        with SimProcess({"phones": [{"UDID": UDID, "connection": "USB+Network", "network_address": addr,
                                     "listen": {"port": 0}, "media_root": "media",
                                     "paired": {"pair_record_out": "pr.plist"}}]}, files=media_files()) as sim:
            info = sim.phones_json()["phones"][0]
            self.assertEqual([e["connection"] for e in info["entries"]], ["USB", "Network"])
            self.assertEqual(len(info["bonjour"]["auth_tags"]), 1)
            port = info["lockdown_listen"][1]
            rec = read_record(sim.path("pr.plist"))
            ld = Lockdown(socket.create_connection((addr, port), timeout=10))
            self.assertTrue(ld.start_session(rec)["EnableSessionSSL"])
            ld.start_tls(rec)
            self.assertEqual(ld.get_value("UniqueDeviceID")["Value"], UDID)
            r = ld.start_service("com.apple.afc")
            a = Afc(socket.create_connection((addr, r["Port"]), timeout=10))
            self.assertEqual(a.read_all("/DCIM/100APPLE/IMG_0002.MOV"), BIG)
            ld.close()
            ev = sim.wait_event("lockdown.session_started")
            self.assertEqual((ev["via"], ev["conn"]), ("tcp", "Network"))


class FaultTest(unittest.TestCase):
    """Each fault switch, observed from the client's side."""

    def run_afc_fault(self, fault, body):
        with SimProcess({"phones": [{"UDID": UDID, "media_root": "media", "paired": {"pair_record_out": "pr.plist"},
                                     "faults": [fault]}]}, files=media_files()) as sim:
            rec = read_record(sim.path("pr.plist"))
            ld, s = open_service(sim, first_device_id(sim.socket), rec, "com.apple.afc")
            try:
                body(Afc(s), sim)
            finally:
                s.close()
                ld.close()

    def test_afc_faults(self):
        def wrong_packet(a, sim):
            a.send(10, b"/DCIM\0")
            op, pkt, data = a.recv()
            self.assertEqual(pkt, a.pkt + 1)
            self.assertEqual(a.stat("/DCIM")["st_ifmt"], "S_IFDIR")  # only once

        def bad_magic(a, sim):
            a.send(3, b"/DCIM\0")
            self.assertEqual(recv_exact(a.sock, 8), b"CFA6LPAX")

        def oversized(a, sim):
            a.send(10, b"/DCIM\0")
            hdr = recv_exact(a.sock, 40)
            self.assertEqual(struct.unpack_from("<Q", hdr, 8)[0], 1 << 40)

        def close_mid(a, sim):
            a.send(10, b"/DCIM\0")
            with self.assertRaises(EOFError):
                recv_exact(a.sock, 200)

        def silence(a, sim):
            a.send(3, b"/\0")
            a.sock.settimeout(0.5)
            with self.assertRaises((socket.timeout, TimeoutError)):
                a.sock.recv(1)

        def stall(a, sim):
            a.send(10, b"/DCIM\0")
            op, pkt, data = a.recv()
            self.assertEqual(op, 2)
            sim.wait_event("fault", lambda e: e["fault"]["kind"] == "stall")

        def status(a, sim):
            self.assertEqual(a.stat("/DCIM/100APPLE/IMG_0001.JPG"), 10)
            self.assertEqual(a.stat("/DCIM/100APPLE/IMG_0002.MOV")["st_ifmt"], "S_IFREG")

        def short_read(a, sim):
            h = a.open("/DCIM/100APPLE/IMG_0002.MOV")
            self.assertEqual(len(a.read(h, 1 << 20)[1]), 1000)
            self.assertEqual(len(a.read(h, 1 << 20)[1]), 1 << 20)

        def drop(a, sim):
            h = a.open("/DCIM/100APPLE/IMG_0002.MOV")
            got = a.read(h, 1 << 20)[1]
            self.assertEqual(got, BIG[:1 << 20])
            a.send(15, struct.pack("<QQ", h, 1 << 20))
            hdr = recv_exact(a.sock, 40)
            self.assertEqual(struct.unpack_from("<Q", hdr, 8)[0], 40 + (1 << 20))  # a full reply announced...
            rest = b""
            try:
                while True:
                    chunk = a.sock.recv(1 << 20)
                    if not chunk:
                        break
                    rest += chunk
            except ConnectionResetError:
                pass
            self.assertEqual(rest, BIG[1 << 20:1500000])                              # ...but cut short
            sim.wait_event("afc.dropped")

        cases = [
            ({"service": "afc", "kind": "wrong_packet_number", "times": 1}, wrong_packet),
            ({"service": "afc", "kind": "bad_magic"}, bad_magic),
            ({"service": "afc", "kind": "oversized_length", "request": "GetFileInfo"}, oversized),
            ({"service": "afc", "kind": "close_mid_reply", "request": "GetFileInfo"}, close_mid),
            ({"service": "afc", "kind": "silence"}, silence),
            ({"service": "afc", "kind": "stall", "delay_ms": 100}, stall),
            ({"service": "afc", "kind": "status", "code": 10, "path": "*.JPG"}, status),
            ({"service": "afc", "kind": "short_read", "bytes": 1000, "times": 1}, short_read),
            ({"service": "afc", "kind": "drop_read_after_bytes", "bytes": 1500000, "path": "*.MOV", "times": 1}, drop),
        ]
        for fault, body in cases:
            with self.subTest(kind=fault["kind"]):
                self.run_afc_fault(fault, body)

    def test_endless_read_goes_on_past_the_end(self):
        fault = {"service": "afc", "kind": "endless_read", "path": "*.MOV", "bytes": 4096}

        def body(a, sim):
            h = a.open("/DCIM/100APPLE/IMG_0002.MOV")
            got = b""
            for _ in range(50):
                got += a.read(h, 1 << 20)[1]
                if len(got) > len(BIG) + 3 * 4096:
                    break
            self.assertEqual(got[:len(BIG)], BIG)
            self.assertGreater(len(got), len(BIG) + 3 * 4096)
            self.assertEqual(set(got[len(BIG):]), {0xA5})
            self.assertEqual(a.stat("/DCIM/100APPLE/IMG_0002.MOV")["st_size"], str(len(BIG)))
            sim.wait_event("fault", lambda e: e["fault"]["kind"] == "endless_read")

        self.run_afc_fault(fault, body)

    def test_drop_n_times_then_behave(self):
        fault = {"service": "afc", "kind": "drop_read_after_bytes", "bytes": 100000, "path": "*.MOV", "times": 2}
        with SimProcess({"phones": [{"UDID": UDID, "media_root": "media", "paired": {"pair_record_out": "pr.plist"},
                                     "faults": [fault]}]}, files=media_files()) as sim:
            rec = read_record(sim.path("pr.plist"))
            dev = first_device_id(sim.socket)
            outcomes = []
            for attempt in range(3):
                ld, s = open_service(sim, dev, rec, "com.apple.afc")
                try:
                    outcomes.append(Afc(s).read_all("/DCIM/100APPLE/IMG_0002.MOV") == BIG)
                except (EOFError, ConnectionResetError):
                    outcomes.append(False)
                s.close()
                ld.close()
            self.assertEqual(outcomes, [False, False, True])

    def test_lockdown_faults(self):
        cases = [
            ({"kind": "error", "request": "StartSession", "error": "InvalidHostID"},
             lambda ld, rec: self.assertEqual(ld.start_session(rec)["Error"], "InvalidHostID")),
            ({"kind": "error", "request": "StartSession", "error": "InvalidPairRecord"},
             lambda ld, rec: self.assertEqual(ld.start_session(rec)["Error"], "InvalidPairRecord")),
            ({"kind": "error", "request": "GetValue", "key": "DevicePublicKey", "error": "PasswordProtected"},
             lambda ld, rec: self.assertEqual(ld.get_value("DevicePublicKey")["Error"], "PasswordProtected")),
            ({"kind": "error", "request": "Pair", "error": "UserDeniedPairing"},
             lambda ld, rec: self.assertEqual(ld.call({"Request": "Pair"})["Error"], "UserDeniedPairing")),
            ({"kind": "missing_value", "keys": ["DeviceName", "ProductType"]},
             lambda ld, rec: (self.assertEqual(ld.get_value("DeviceName")["Error"], "MissingValue"),
                              self.assertNotIn("ProductType", ld.get_value()["Value"]))),
            ({"kind": "refuse_start_service", "service_name": "com.apple.afc", "times": 2},
             lambda ld, rec: self._refuse_twice(ld, rec)),
            ({"kind": "silence"},
             lambda ld, rec: self._no_answer(ld)),
            ({"kind": "stall", "request": "QueryType"},
             lambda ld, rec: self._no_answer(ld)),
            ({"kind": "close_mid_reply", "request": "QueryType"},
             lambda ld, rec: self.assertRaises(EOFError, ld.call, {"Request": "QueryType"})),
            ({"kind": "oversized_length", "request": "QueryType", "length": 8388609},
             lambda ld, rec: self._oversized(ld)),
            ({"kind": "tls_fail"},
             lambda ld, rec: (ld.start_session(rec), self.assertTrue(closed_by_peer(ld.sock)))),
            ({"kind": "extra_frame", "request": "GetValue", "key": "DeviceName", "times": 1},
             lambda ld, rec: self._extra_frame(ld, lambda body: self.assertRaises(Exception, plistlib.loads, body))),
            ({"kind": "extra_frame", "request": "GetValue", "frame": "unnamed", "times": 1},
             lambda ld, rec: self._extra_frame(ld, lambda body: self.assertNotIn("Request", plistlib.loads(body)))),
            ({"kind": "extra_frame", "request": "GetValue", "frame": "other", "times": 1},
             lambda ld, rec: self._extra_frame(
                 ld, lambda body: self.assertEqual(plistlib.loads(body)["Request"], "QueryType"))),
        ]
        phones = [{"UDID": "00008110-0000000000000%03d" % i, "media_root": "media",
                   "paired": {"pair_record_out": "pr%d.plist" % i},
                   "faults": [dict(f, service="lockdown")]} for i, (f, _) in enumerate(cases)]
        with SimProcess({"phones": phones}, files=media_files()) as sim:
            for i, (fault, check) in enumerate(cases):
                with self.subTest(kind=fault["kind"], request=fault.get("request")):
                    rec = read_record(sim.path("pr%d.plist" % i))
                    ld = Lockdown(tunnel(sim.socket, first_device_id(sim.socket, phones[i]["UDID"]), 62078))
                    check(ld, rec)
                    ld.close()

    def _refuse_twice(self, ld, rec):
        ld.start_session(rec)
        ld.start_tls(rec)
        self.assertEqual(ld.start_service("com.apple.afc")["Error"], "ServiceProhibited")
        self.assertEqual(ld.start_service("com.apple.afc")["Error"], "ServiceProhibited")
        self.assertIn("Port", ld.start_service("com.apple.afc"))

    def _no_answer(self, ld):
        ld.send({"Request": "QueryType"})
        ld.sock.settimeout(0.5)
        with self.assertRaises((socket.timeout, TimeoutError)):
            ld.sock.recv(1)

    def _extra_frame(self, ld, check_extra):
        """The extra frame comes first; every later reply is one behind."""
        ld.send({"Request": "GetValue", "Key": "DeviceName"})
        (n,) = struct.unpack(">I", recv_exact(ld.sock, 4))
        check_extra(recv_exact(ld.sock, n))
        self.assertEqual(ld.recv()["Key"], "DeviceName")
        self.assertEqual(ld.get_value("ProductType")["Key"], "ProductType")  # once only

    def _oversized(self, ld):
        ld.send({"Request": "QueryType"})
        self.assertEqual(struct.unpack(">I", recv_exact(ld.sock, 4))[0], 8388609)

    def test_usbmux_faults(self):
        faults = [{"service": "usbmux", "kind": "refuse_connect", "port": 62078, "times": 2},
                  {"service": "usbmux", "kind": "result", "request": "ListDevices", "number": 5, "times": 1}]
        with SimProcess({"faults": faults, "phones": [{"UDID": UDID, "device_id": 1}]}) as sim:
            self.assertEqual([Mux(sim.socket).connect(1, 62078) for _ in range(3)], [3, 3, 0])
            self.assertEqual(Mux(sim.socket).request({"MessageType": "ListDevices"})["Number"], 5)
            self.assertEqual(len(Mux(sim.socket).list_devices()), 1)
        with SimProcess({"faults": [{"service": "usbmux", "kind": "silence"}], "phones": [{"UDID": UDID}]}) as sim:
            m = Mux(sim.socket, timeout=0.5)
            m.send({"MessageType": "ListDevices"})
            with self.assertRaises((socket.timeout, TimeoutError)):
                m.recv()

    def test_faults_added_through_the_control_channel(self):
        with SimProcess({"phones": [{"UDID": UDID}]}) as sim:
            dev = first_device_id(sim.socket)
            self.assertTrue(sim.control(cmd="add_fault", udid=UDID,
                                        fault={"service": "lockdown", "kind": "error", "request": "QueryType",
                                               "error": "Boom", "times": 1})["ok"])
            ld = Lockdown(tunnel(sim.socket, dev, 62078))
            self.assertEqual(ld.call({"Request": "QueryType"})["Error"], "Boom")
            self.assertNotIn("Error", ld.call({"Request": "QueryType"}))
            ev = sim.wait_event("fault")
            self.assertEqual(ev["fault"]["kind"], "error")


class ShapingTest(unittest.TestCase):
    def test_link_books_bytes_at_the_bandwidth(self):
        link = Link(bandwidth=1000, latency_ms=5)
        t0 = link.reserve(100000)   # books the link far ahead, so what follows queues behind it
        t1 = link.reserve(500)
        t2 = link.reserve(1500)
        self.assertAlmostEqual(t1 - t0, 0.5, delta=1e-9)
        self.assertAlmostEqual(t2 - t1, 1.5, delta=1e-9)
        self.assertEqual(link.latency, 0.005)
        self.assertFalse(Link(0, 0).shaped)

    def test_shaped_link_delivers_intact_data(self):
        with SimProcess({"phones": [{"UDID": UDID, "media_root": "media", "paired": {"pair_record_out": "pr.plist"},
                                     "shaping": {"preset": "usb2", "latency_ms": 1}}]}, files=media_files()) as sim:
            rec = read_record(sim.path("pr.plist"))
            ld, s = open_service(sim, first_device_id(sim.socket), rec, "com.apple.afc")
            self.assertEqual(Afc(s).read_all("/DCIM/100APPLE/IMG_0002.MOV", chunk=512 << 10), BIG)
            s.close()
            ld.close()


class ServiceScriptTest(unittest.TestCase):
    def test_heartbeat_gives_up_without_polo_and_syslog_sends_raw_chunks(self):
        with SimProcess({"phones": [{"UDID": UDID, "paired": {"pair_record_out": "pr.plist"},
                                     "heartbeat": {"interval_ms": 20, "close_after_missed": 3},
                                     "syslog": {"chunks": ["half a li", "ne\n\u0000next\n\u0000"],
                                                "close_after": True}}]}) as sim:
            rec = read_record(sim.path("pr.plist"))
            dev = first_device_id(sim.socket)
            ld, s = open_service(sim, dev, rec, "com.apple.mobile.heartbeat")
            hb = Lockdown(s, label=None)
            self.assertEqual(hb.recv()["Command"], "Marco")   # never answered
            self.assertTrue(closed_by_peer(s))
            ev = sim.wait_event("heartbeat.missed")
            self.assertEqual(ev["missed"], 3)
            ld.close()
            ld, s = open_service(sim, dev, rec, "com.apple.syslog_relay")
            data = b""
            s.settimeout(5)
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertEqual(data, b"half a line\n\0next\n\0")
            ld.close()


class ScenarioValidationTest(unittest.TestCase):
    def test_example_scenarios_load(self):
        from simphone import scenario as scenario_mod
        folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios")
        names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
        self.assertTrue(names)
        for name in names:
            with self.subTest(name=name):
                self.assertTrue(scenario_mod.load(os.path.join(folder, name)).phones)

    def test_bad_scenarios_are_refused(self):
        import subprocess
        cases = [
            ({"phones": [{"UDID": "x", "Colour": "red"}]}, "unknown keys"),
            ({"phones": [{"DeviceName": "no id"}]}, "UDID is required"),
            ({"phones": [{"UDID": "x", "connection": "Network", "network_address": "10.0.0.1"}]}, "loopback"),
            ({"phones": [{"UDID": "x", "faults": [{"kind": "explode"}]}]}, "unknown kind"),
            ({"phones": [{"UDID": "x", "faults": [{"kind": "extra_frame", "frame": "twice"}]}]}, "unknown frame"),
            ({"phones": [{"UDID": "x", "afc": {"eof": "maybe"}}]}, "eof"),
            ({"phones": [{"UDID": "x"}, {"UDID": "x"}]}, "share"),
        ]
        import json
        for scen, text in cases:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as state:
                p = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "phonesim.py"),
                                    "--scenario", json.dumps(scen), "--socket", os.path.join(state, "usbmuxd"),
                                    "--state-dir", state], capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 2)
                self.assertIn(text, p.stderr)
                self.assertNotIn("READY", p.stdout)


if __name__ == "__main__":
    unittest.main()
