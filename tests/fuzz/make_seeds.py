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
import struct
import sys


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


if __name__ == "__main__":
    main(sys.argv[1])
