"""Small hand-written clients for the simulator's self-tests.

Everything is framed by hand with struct so that the tests check the wire
format itself, not a library's idea of it.
"""

import ctypes
import errno
import json
import os
import plistlib
import select
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

# inotify(7): a file written, closed after writing, created or moved in.
IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x2, 0x8, 0x80, 0x100


class FolderWatch:
    """Wakes when a file in one folder changes (inotify through libc), so a
    wait for what the simulator writes ends on the write itself."""

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            e = ctypes.get_errno()
            raise OSError(e, "inotify_init1: " + os.strerror(e))
        mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE
        if libc.inotify_add_watch(self.fd, os.fsencode(folder), mask) < 0:
            e = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(e, "inotify_add_watch %s: %s" % (folder, os.strerror(e)))

    def wait(self, timeout):
        """Blocks until a change or `timeout` seconds; consumes the changes seen."""
        if timeout > 0 and select.select([self.fd], [], [], timeout)[0]:
            try:
                while os.read(self.fd, 65536):
                    pass
            except OSError as e:
                if e.errno != errno.EAGAIN:
                    raise

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SimProcess:
    """Runs phonesim.py with a scenario in a fresh folder; a context manager."""

    def __init__(self, scenario, files=None, tcp_port=None, keep=False):
        self.dir = tempfile.mkdtemp(prefix="simtest-")
        self.keep = keep
        self.state = os.path.join(self.dir, "state")
        self.socket = os.path.join(self.dir, "usbmuxd")
        for rel, content in (files or {}).items():
            path = os.path.join(self.dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content if isinstance(content, bytes) else content.encode())
        self.scenario_path = os.path.join(self.dir, "scenario.json")
        with open(self.scenario_path, "w") as f:
            json.dump(scenario, f, indent=2)
        args = [PYTHON, os.path.join(HERE, "phonesim.py"), "--scenario", self.scenario_path,
                "--socket", self.socket, "--state-dir", self.state]
        if tcp_port is not None:
            args += ["--tcp-port", str(tcp_port)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # READY (or the simulator's exit) ends the wait; the bound is for a
        # loaded machine whose key pool is still empty.
        line = self._readline(60.0)
        if line != b"READY\n":
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.stop()
            raise RuntimeError("simulator did not start: %r %s" % (line, err))

    def _readline(self, timeout):
        end = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while not buf.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return buf
            chunk = os.read(fd, 1)
            if not chunk:
                return buf
            buf += chunk
        return buf

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def events(self, name=None):
        path = os.path.join(self.state, "events.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            evs = [json.loads(line) for line in f if line.strip()]
        if name is None:
            return evs
        return [e for e in evs if e["event"] == name]

    def wait_event(self, name, pred=lambda e: True, timeout=10.0):
        end = time.monotonic() + timeout
        # The watch starts before the first look, so a line written between
        # a look and the wait still wakes the wait.
        with FolderWatch(self.state) as watch:
            while True:
                for e in self.events(name):
                    if pred(e):
                        return e
                left = end - time.monotonic()
                if left <= 0:
                    break
                watch.wait(left)
        raise AssertionError("no %s event within %ss" % (name, timeout))

    def phones_json(self):
        with open(os.path.join(self.state, "phones.json")) as f:
            return json.load(f)

    def control(self, **cmd):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(self.state, "control.sock"))
        s.sendall(json.dumps(cmd).encode() + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        s.close()
        return json.loads(buf)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for p in (self.proc.stdout, self.proc.stderr):
            if p:
                p.close()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def closed_by_peer(sock, timeout=5.0):
    """True when the peer closes (or resets) within the time."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except (socket.timeout, TimeoutError):
        return False
    finally:
        sock.settimeout(None)


# ---- usbmux ------------------------------------------------------------------

class Mux:
    def __init__(self, path=None, tcp=None, timeout=10.0):
        if tcp is not None:
            self.sock = socket.create_connection(tcp, timeout=timeout)
        else:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            self.sock.connect(path)
        self.tag = 0

    def send(self, msg, mtype=8, version=1, fmt=plistlib.FMT_XML):
        self.tag += 1
        body = plistlib.dumps(msg, fmt=fmt)
        self.sock.sendall(struct.pack("<IIII", 16 + len(body), version, mtype, self.tag) + body)
        return self.tag

    def recv_raw(self):
        length, version, mtype, tag = struct.unpack("<IIII", recv_exact(self.sock, 16))
        return length, version, mtype, tag, recv_exact(self.sock, length - 16)

    def recv(self):
        _, _, mtype, tag, body = self.recv_raw()
        return mtype, tag, plistlib.loads(body) if mtype == 8 else body

    def request(self, msg):
        tag = self.send(msg)
        mtype, rtag, reply = self.recv()
        assert rtag == tag, (rtag, tag)
        return reply

    def list_devices(self):
        return self.request({"MessageType": "ListDevices", "ClientVersionString": "test",
                             "ProgName": "test", "kLibUSBMuxVersion": 3})["DeviceList"]

    def connect(self, device_id, port):
        swapped = ((port & 0xFF) << 8) | (port >> 8)
        reply = self.request({"MessageType": "Connect", "ClientVersionString": "test", "ProgName": "test",
                              "DeviceID": device_id, "PortNumber": swapped})
        return reply["Number"]

    def close(self):
        self.sock.close()


def tunnel(sim_socket, device_id, port):
    m = Mux(sim_socket)
    n = m.connect(device_id, port)
    if n != 0:
        m.close()
        raise ConnectionRefusedError("Connect result %d" % n)
    return m.sock


def first_device_id(sim_socket, udid=None):
    m = Mux(sim_socket)
    try:
        for d in m.list_devices():
            if udid is None or d["Properties"]["SerialNumber"] == udid:
                return d["DeviceID"]
    finally:
        m.close()
    raise LookupError("no device %s" % udid)


# ---- lockdown ------------------------------------------------------------------

class Lockdown:
    """A lockdown (or plist service) client over a socket, with optional TLS."""

    def __init__(self, sock, label="simtest"):
        self.raw = sock
        self.sock = sock
        self.label = label

    def send(self, msg):
        if "Label" not in msg and self.label:
            msg = dict(msg, Label=self.label)
        body = plistlib.dumps(msg)
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def recv(self):
        (n,) = struct.unpack(">I", recv_exact(self.sock, 4))
        return plistlib.loads(recv_exact(self.sock, n))

    def call(self, msg):
        self.send(msg)
        return self.recv()

    def get_value(self, key=None, domain=None):
        req = {"Request": "GetValue"}
        if key is not None:
            req["Key"] = key
        if domain is not None:
            req["Domain"] = domain
        return self.call(req)

    def start_session(self, record):
        return self.call({"Request": "StartSession", "HostID": record["HostID"],
                          "SystemBUID": record["SystemBUID"]})

    def start_tls(self, record, cert_key="HostCertificate", key_key="HostPrivateKey", tmpdir=None):
        self.sock = tls_wrap(self.raw, record, cert_key, key_key, tmpdir)
        return self.sock

    def stop_tls(self):
        self.raw = self.sock.unwrap()
        self.sock = self.raw

    def start_service(self, name):
        return self.call({"Request": "StartService", "Service": name})

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def tls_wrap(sock, record, cert_key="HostCertificate", key_key="HostPrivateKey", tmpdir=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    if cert_key:
        # The certificate and key are read at once: a folder of our own goes
        # right after, so nothing stays behind in the temporary folder.
        with tempfile.TemporaryDirectory(prefix="simtls-") as own:
            path = os.path.join(tmpdir or own, "client-%d.pem" % id(record))
            with open(path, "wb") as f:
                f.write(to_pem_cert(record[cert_key]) + to_pem_key(record[key_key]))
            ctx.load_cert_chain(path)
    return ctx.wrap_socket(sock, server_side=False)


def to_pem_cert(b):
    if b"-----BEGIN" in b:
        return b
    return ssl.DER_cert_to_PEM_cert(b).encode()


def to_pem_key(b):
    if b"-----BEGIN" in b:
        return b
    import base64
    lines = base64.encodebytes(b).replace(b"\n", b"")
    body = b"\n".join(lines[i:i + 64] for i in range(0, len(lines), 64))
    return b"-----BEGIN PRIVATE KEY-----\n" + body + b"\n-----END PRIVATE KEY-----\n"


def read_record(path):
    with open(path, "rb") as f:
        return plistlib.loads(f.read())


# ---- AFC -----------------------------------------------------------------------

AFC_MAGIC = b"CFA6LPAA"


def afc_frame(op, params=b"", pkt=1, payload=b""):
    return struct.pack("<8sQQQQ", AFC_MAGIC, 40 + len(params) + len(payload), 40 + len(params), pkt, op) + params + payload


class Afc:
    OP_STATUS, OP_DATA, OP_READ_DIR, OP_GET_FILE_INFO, OP_GET_DEVINFO = 1, 2, 3, 10, 11
    OP_FILE_OPEN, OP_FILE_OPEN_RES, OP_FILE_READ, OP_FILE_SEEK, OP_FILE_TELL, OP_FILE_TELL_RES, OP_FILE_CLOSE = \
        13, 14, 15, 17, 18, 19, 20

    def __init__(self, sock):
        self.sock = sock
        self.pkt = 0

    def send(self, op, params=b""):
        self.pkt += 1
        self.sock.sendall(afc_frame(op, params, self.pkt))
        return self.pkt

    def recv(self):
        magic, entire, this, pkt, op = struct.unpack("<8sQQQQ", recv_exact(self.sock, 40))
        assert magic == AFC_MAGIC, magic
        data = recv_exact(self.sock, entire - 40)
        return op, pkt, data

    def call(self, op, params=b""):
        n = self.send(op, params)
        rop, rpkt, data = self.recv()
        assert rpkt == n, (rpkt, n)
        return rop, data

    def status_of(self, op, data):
        return struct.unpack("<Q", data[:8])[0] if op == self.OP_STATUS else None

    def read_dir(self, path):
        op, data = self.call(self.OP_READ_DIR, path.encode() + b"\0")
        if op == self.OP_STATUS:
            return self.status_of(op, data)
        return [n.decode() for n in data.split(b"\0") if n]

    def stat(self, path):
        op, data = self.call(self.OP_GET_FILE_INFO, path.encode() + b"\0")
        if op == self.OP_STATUS:
            return self.status_of(op, data)
        return parse_kv(data)

    def open(self, path, mode=1):
        op, data = self.call(self.OP_FILE_OPEN, struct.pack("<Q", mode) + path.encode() + b"\0")
        if op == self.OP_STATUS:
            return ("status", self.status_of(op, data))
        assert op == self.OP_FILE_OPEN_RES, op
        return struct.unpack("<Q", data[:8])[0]

    def read(self, handle, n):
        return self.call(self.OP_FILE_READ, struct.pack("<QQ", handle, n))

    def seek(self, handle, offset, whence=0):
        op, data = self.call(self.OP_FILE_SEEK, struct.pack("<QQq", handle, whence, offset))
        return self.status_of(op, data)

    def tell(self, handle):
        op, data = self.call(self.OP_FILE_TELL, struct.pack("<Q", handle))
        assert op == self.OP_FILE_TELL_RES, op
        return struct.unpack("<Q", data[:8])[0]

    def close_handle(self, handle):
        op, data = self.call(self.OP_FILE_CLOSE, struct.pack("<Q", handle))
        return self.status_of(op, data)

    def read_all(self, path, chunk=1 << 20):
        h = self.open(path)
        out = bytearray()
        while True:
            op, data = self.read(h, chunk)
            if op == self.OP_STATUS:
                code = self.status_of(op, data)
                assert code == 14, code
                break
            if not data:
                break
            out += data
        self.close_handle(h)
        return bytes(out)


def parse_kv(data):
    parts = data.split(b"\0")
    if parts and parts[-1] == b"":
        parts = parts[:-1]
    return {parts[i].decode(): parts[i + 1].decode() for i in range(0, len(parts) - 1, 2)}


def open_service(sim, device_id, record, name, tls_dir=None):
    """A session on lockdown, StartService, and a connection to the service port."""
    ld = Lockdown(tunnel(sim.socket, device_id, 62078))
    r = ld.start_session(record)
    assert "Error" not in r, r
    if r.get("EnableSessionSSL"):
        ld.start_tls(record, tmpdir=tls_dir)
    r = ld.start_service(name)
    assert "Error" not in r, r
    s = tunnel(sim.socket, device_id, r["Port"])
    if r.get("EnableServiceSSL"):
        s = tls_wrap(s, record, tmpdir=tls_dir)
    return ld, s
