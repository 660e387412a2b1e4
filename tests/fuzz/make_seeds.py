#!/usr/bin/python3
"""Writes small seed corpora for the fuzz targets into OUT/<target>/.

Seeds are valid messages of each format, made with Python's own property-list
and JSON writers (independent of the program's), framed the way each peer
frames them, so the fuzzers start from inputs that reach deep into the
readers. Usage: make_seeds.py OUT
"""
import json
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
import build_roll  # noqa: E402  (the simulated phone's Photos.sqlite writer)


def put(out, target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def xml(obj):
    return plistlib.dumps(obj, fmt=plistlib.FMT_XML)


def binary(obj):
    return plistlib.dumps(obj, fmt=plistlib.FMT_BINARY)


DEVICE = {
    "DeviceID": 3,
    "MessageType": "Attached",
    "Properties": {
        "ConnectionType": "USB",
        "DeviceID": 3,
        "LocationID": 0,
        "ProductID": 0x12A8,
        "SerialNumber": "00008030-001A2B3C4D5E802E",
        "ConnectionSpeed": 480000000,
    },
}


def usbmux_frame(payload, tag=1, msgtype=8):
    return struct.pack("<IIII", 16 + len(payload), 1, msgtype, tag) + payload


def afc_packet(pkt, op, params=b"", payload=b""):
    this_len = 40 + len(params)
    entire = this_len + len(payload)
    return b"CFA6LPAA" + struct.pack("<QQQQ", entire, this_len, pkt, op) + params + payload


def lockdown_frame(obj):
    body = xml(obj)
    return struct.pack(">I", len(body)) + body


def main(out):
    # Property lists, XML and binary.
    samples = [
        {"MessageType": "Result", "Number": 0},
        {"DeviceList": [DEVICE]},
        {"Value": {"DeviceName": "iPhone", "ProductType": "iPhone12,1"}, "Key": "x"},
        {"Error": "PasswordProtected", "Request": "StartSession"},
        {"Port": 49152, "EnableServiceSSL": True, "Service": "com.apple.afc"},
        {"Data": b"\x00\x01\x02", "Date": 0, "List": [1, 2.5, True, "s"]},
    ]
    for i, s in enumerate(samples):
        put(out, "plist_fuzz", f"xml{i}", xml(s))
        put(out, "plist_fuzz", f"bin{i}", binary(s))

    # Multiplexer replies: the first byte picks the exchange.
    put(out, "usbmux_fuzz", "list", b"\x00" + usbmux_frame(xml({"DeviceList": [DEVICE]})))
    put(out, "usbmux_fuzz", "list_bin", b"\x00" + usbmux_frame(binary({"DeviceList": [DEVICE]})))
    put(out, "usbmux_fuzz", "connect_ok", b"\x01" + usbmux_frame(xml({"MessageType": "Result", "Number": 0})))
    put(out, "usbmux_fuzz", "connect_refused", b"\x01" + usbmux_frame(xml({"MessageType": "Result", "Number": 3})))
    put(out, "usbmux_fuzz", "events", b"\x02" + usbmux_frame(xml(DEVICE), tag=0)
        + usbmux_frame(xml({"MessageType": "Detached", "DeviceID": 3}), tag=0))
    put(out, "usbmux_fuzz", "binary_result", b"\x02" + usbmux_frame(struct.pack("<I", 0), msgtype=1))

    # Lockdown: QueryType, two GetValues, StartSession, StartService.
    session = b"".join([
        lockdown_frame({"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}),
        lockdown_frame({"Request": "GetValue", "Key": "UniqueDeviceID", "Value": "00008030-001A2B3C4D5E802E"}),
        lockdown_frame({"Request": "GetValue", "Error": "MissingValue"}),
        lockdown_frame({"Request": "StartSession", "SessionID": "S", "EnableSessionSSL": False}),
        lockdown_frame({"Request": "StartService", "Port": 49152, "Service": "com.apple.afc"}),
    ])
    put(out, "lockdown_fuzz", "session", session)
    put(out, "lockdown_fuzz", "refused", lockdown_frame({"Request": "QueryType", "Error": "InvalidHostID"}))

    # Pair records and the host identity file.
    record = {
        "HostID": "9A4D6F3E-1B2C-4D5E-8F70-0123456789AB",
        "SystemBUID": "5F1C2D3E-4A5B-6C7D-8E9F-A0B1C2D3E4F5",
        "HostCertificate": b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
        "HostPrivateKey": b"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",
        "DeviceCertificate": b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
        "RootCertificate": b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
        "WiFiMACAddress": "aa:bb:cc:dd:ee:ff",
        "EscrowBag": b"\x00" * 8,
    }
    put(out, "pair_record_fuzz", "record_xml", xml(record))
    put(out, "pair_record_fuzz", "record_bin", binary(record))

    # AFC: the first byte picks the exchange; packets are numbered from 1.
    names = b"\x00".join([b".", b"..", b"100APPLE", b"101APPLE"]) + b"\x00"
    info = b"st_size\x0012345\x00st_ifmt\x00S_IFREG\x00st_mtime\x001700000000000000000\x00st_birthtime\x001700000000000000000\x00"
    put(out, "afc_fuzz", "readdir", b"\x00" + afc_packet(1, 0x2, payload=names))
    put(out, "afc_fuzz", "readdir_status", b"\x00" + afc_packet(1, 0x1, params=struct.pack("<Q", 8)))
    put(out, "afc_fuzz", "stat", b"\x01" + afc_packet(1, 0x2, payload=info))
    put(out, "afc_fuzz", "read", b"\x02" + afc_packet(1, 0xE, params=struct.pack("<Q", 7))
        + afc_packet(2, 0x2, payload=b"x" * 100) + afc_packet(3, 0x1, params=struct.pack("<Q", 0))
        + afc_packet(4, 0x2, payload=b"y" * 50))
    put(out, "afc_fuzz", "statmany", b"\x03" + afc_packet(1, 0x2, payload=info) + afc_packet(2, 0x2, payload=info)
        + afc_packet(3, 0x1, params=struct.pack("<Q", 8)))

    # Syslog relay lines end in a line feed and a NUL.
    put(out, "syslog_fuzz", "lines", b"Dec 18 00:00:00 iPhone kernel[0] <Notice>: hello\n\x00"
        b"Dec 18 00:00:01 iPhone SpringBoard[55] <Error>: \x1b[31mred\n\x00")

    # The destination journal and the settings / instance files.
    put(out, "journal_fuzz", "journal", json.dumps({
        "/DCIM/100APPLE/IMG_0001.HEIC": {"size": 1234, "mtime": 1700000000, "rel": "2024/01/IMG_0001.HEIC",
                                         "name": "IMG_0001.HEIC", "source": "afc"},
        "/DCIM/100APPLE/IMG_0002.MOV": None,
    }, indent=2).encode())
    put(out, "settings_fuzz", "settings", json.dumps({
        "destination": "/home/u/Pictures/iPhone", "layout": "month", "overwrite": False, "language": "en",
        "view": "grid", "sortColumn": "date", "sortDesc": True,
        "wifiAddresses": [{"udid": "00008030-001A2B3C4D5E802E", "addr": "192.168.1.20", "name": "iPhone"}],
    }, indent=2).encode())
    put(out, "settings_fuzz", "instance", json.dumps({
        "pid": 1234, "uiUrl": "http://127.0.0.1:5000/", "startedAt": "2026-12-18T00:00:00.123456789Z"}).encode())

    photos_seeds(out)
    mdns_seeds(out)
    http_seeds(out)
    with tempfile.TemporaryDirectory(prefix="lumenbox-seeds-") as tmp:
        picture_seeds(out, tmp)
        movie_seeds(out, tmp)


def http_seeds(out):
    """Requests as fields, one a line: method, target, Host, token, Range,
    If-None-Match, If-Modified-Since, If-Range, then the body."""
    def req(*fields, body=b""):
        return "\n".join(fields).encode() + b"\n" + body
    put(out, "http_fuzz", "settings", req("GET", "/api/settings?t=abc", "127.0.0.1:5000", "tok", "", "", "", ""))
    put(out, "http_fuzz", "range", req("GET", "/api/original?id=%2FDCIM%2F100APPLE%2FIMG_0001.MOV", "localhost",
                                       "tok", "bytes=0-9,20-,-5", "", "", "", body=b"x" * 64))
    put(out, "http_fuzz", "conditional", req("GET", "/api/original?id=a&id=b", "[::1]:80", "", "bytes=5-",
                                             "\"etag\"", "Mon, 02 Jan 2006 15:04:05 GMT",
                                             "Tue, 14 Nov 2023 22:13:20 GMT", body=b"y" * 32))
    put(out, "http_fuzz", "json", req("POST", "/api/settings", "127.0.0.1", "tok", "", "", "", "",
                                      body=json.dumps({"id": "x", "overwrite": True, "limit": 5,
                                                       "ids": ["a", "b"]}).encode()))


def photos_seeds(out):
    """Small Photos libraries written by the sqlite3 program, 512-byte pages."""
    assets = []
    for pk in range(1, 7):
        assets.append({
            "pk": pk, "kind": ["heic", "jpg", "mov", "png", "heic", "jpg"][pk - 1], "live": pk == 1,
            "fav": pk == 2, "edited": pk == 5, "h": 3024, "w": 4032, "time": 1700000000 + pk * 60,
            "duration": 2.5 if pk == 3 else 0.0, "dir": "DCIM/100APPLE", "name": "IMG_%04d.X" % pk,
            "albums": ["Family"] if pk % 2 else ["Trip"], "size": 1000 * pk,
            "edited_size": 777 if pk == 5 else 0, "live_size": 555 if pk == 1 else 0, "trashed": pk == 6,
        })
    with tempfile.TemporaryDirectory(prefix="lumenbox-seeds-") as tmp:
        saved = build_roll.SCHEMA
        try:
            build_roll.SCHEMA = saved.replace("PRAGMA page_size=4096;", "PRAGMA page_size=512;")
            path = os.path.join(tmp, "lib", "Photos.sqlite")
            build_roll.write_photos_sqlite(path, assets)
        finally:
            build_roll.SCHEMA = saved
        with open(path, "rb") as f:
            put(out, "sqlite_fuzz", "photos512", f.read())
        # A plain table whose rows spill into overflow pages.
        path2 = os.path.join(tmp, "overflow.sqlite")
        script = ("PRAGMA page_size=512; CREATE TABLE t(a INTEGER, b TEXT, c BLOB, d REAL);"
                  "INSERT INTO t VALUES (1, 'short', x'00ff', 1.5), (2, printf('%.2000c', 'x'), zeroblob(900), -2),"
                  "(9223372036854775807, NULL, NULL, 1e300);")
        subprocess.run(["sqlite3", path2], input=script.encode(), check=True)
        with open(path2, "rb") as f:
            put(out, "sqlite_fuzz", "overflow512", f.read())


def dns_name(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def dns_record(name, rtype, rdata, ttl=120):
    return dns_name(name) + struct.pack(">HHIH", rtype, 0x8001, ttl, len(rdata)) + rdata


def mdns_seeds(out):
    svc = "_apple-mobdev2._tcp.local"
    inst = "aa:bb:cc:dd:ee:ff@fe80::aabb:ccff:fedd:eeff." + svc
    host = "iPhone.local"
    recs = [
        dns_record(svc, 12, dns_name(inst)),
        dns_record(inst, 33, struct.pack(">HHH", 0, 0, 62078) + dns_name(host)),
        dns_record(inst, 16, b"\x0brpBA=AA:BB"),
        dns_record(host, 1, bytes([192, 168, 1, 20])),
        dns_record(host, 28, bytes(16)),
    ]
    header = struct.pack(">HHHHHH", 0, 0x8400, 0, len(recs), 0, 0)
    put(out, "mdns_fuzz", "browse_answer", header + b"".join(recs))
    # The same with a compression pointer back to the service name.
    ptr = dns_name(svc)
    compressed = ptr + struct.pack(">HHIH", 12, 1, 120, 2 + 7) + bytes([6]) + b"iPhone" + b"\xc0\x0c"
    put(out, "mdns_fuzz", "compressed", struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0) + compressed)


def run_tool(args):
    return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def picture_seeds(out, tmp):
    """Tiny pictures made by ImageMagick, heif-enc and exiftool."""
    src = os.path.join(tmp, "src.png")
    if not run_tool(["convert", "-size", "16x12", "gradient:red-blue", src]):
        return
    for ext in ("png", "gif", "webp", "bmp", "jpg"):
        dst = os.path.join(tmp, "p." + ext)
        if run_tool(["convert", src, dst]):
            with open(dst, "rb") as f:
                put(out, "picture_fuzz", ext, f.read())
    jpg = os.path.join(tmp, "p.jpg")
    if os.path.exists(jpg) and shutil.which("exiftool"):
        if run_tool(["exiftool", "-q", "-overwrite_original", "-Orientation=6", "-n", jpg]):
            with open(jpg, "rb") as f:
                put(out, "picture_fuzz", "exif_orientation", f.read())
    heic = os.path.join(tmp, "p.heic")
    big = os.path.join(tmp, "big.png")
    if run_tool(["convert", "-size", "64x48", "gradient:green-yellow", big]) and \
            run_tool(["heif-enc", "-q", "30", "-t", "16", big, "-o", heic]):
        with open(heic, "rb") as f:
            put(out, "heif_fuzz", "thumb", f.read())


def movie_seeds(out, tmp):
    """Tiny HEVC movies made by ffmpeg: MP4 and MOV, moov at the end and at the front."""
    for name, fmt, extra in (("end.mp4", "mp4", []), ("front.mov", "mov", ["-movflags", "+faststart"])):
        dst = os.path.join(tmp, name)
        if run_tool(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                     "-frames:v", "3", "-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hev1",
                     "-pix_fmt", "yuv420p"] + extra + ["-f", fmt, dst]):
            with open(dst, "rb") as f:
                put(out, "mp4_fuzz", name.replace(".", "_"), f.read())


if __name__ == "__main__":
    main(sys.argv[1])
