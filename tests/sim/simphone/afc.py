"""The phone's file service (AFC) over a folder on this computer.

Requests are read from a buffered stream and answered strictly in order, so
any number of pipelined requests may arrive in one write, and one request may
arrive in many pieces. Reads are served with os.pread / sendfile.
"""

import errno
import logging
import os
import stat as st
import struct
import threading

from .stream import StreamClosed

log = logging.getLogger("phonesim")

MAGIC = b"CFA6LPAA"
HEADER = struct.Struct("<8sQQQQ")

OP_STATUS = 1
OP_DATA = 2
OP_READ_DIR = 3
OP_READ_FILE = 4
OP_WRITE_FILE = 5
OP_WRITE_PART = 6
OP_TRUNCATE = 7
OP_REMOVE_PATH = 8
OP_MAKE_DIR = 9
OP_GET_FILE_INFO = 10
OP_GET_DEVINFO = 11
OP_WRITE_FILE_ATOM = 12
OP_FILE_OPEN = 13
OP_FILE_OPEN_RES = 14
OP_FILE_READ = 15
OP_FILE_WRITE = 16
OP_FILE_SEEK = 17
OP_FILE_TELL = 18
OP_FILE_TELL_RES = 19
OP_FILE_CLOSE = 20
OP_FILE_SET_SIZE = 21
OP_GET_CON_INFO = 22
OP_SET_CON_OPTIONS = 23
OP_RENAME_PATH = 24
OP_MAKE_LINK = 28
OP_GET_FILE_HASH = 29
OP_SET_FILE_MOD_TIME = 30
OP_REMOVE_PATH_AND_CONTENTS = 34

OP_NAMES = {
    OP_STATUS: "Status", OP_DATA: "Data", OP_READ_DIR: "ReadDirectory", OP_READ_FILE: "ReadFile",
    OP_WRITE_FILE: "WriteFile", OP_WRITE_PART: "WritePart", OP_TRUNCATE: "Truncate",
    OP_REMOVE_PATH: "RemovePath", OP_MAKE_DIR: "MakeDir", OP_GET_FILE_INFO: "GetFileInfo",
    OP_GET_DEVINFO: "GetDeviceInfo", OP_WRITE_FILE_ATOM: "WriteFileAtomic", OP_FILE_OPEN: "FileOpen",
    OP_FILE_OPEN_RES: "FileOpenResult", OP_FILE_READ: "FileRead", OP_FILE_WRITE: "FileWrite",
    OP_FILE_SEEK: "FileSeek", OP_FILE_TELL: "FileTell", OP_FILE_TELL_RES: "FileTellResult",
    OP_FILE_CLOSE: "FileClose", OP_FILE_SET_SIZE: "FileSetSize", OP_GET_CON_INFO: "GetConnectionInfo",
    OP_SET_CON_OPTIONS: "SetConnectionOptions", OP_RENAME_PATH: "RenamePath", OP_MAKE_LINK: "MakeLink",
    OP_GET_FILE_HASH: "GetFileHash", OP_SET_FILE_MOD_TIME: "SetFileModTime",
    OP_REMOVE_PATH_AND_CONTENTS: "RemovePathAndContents",
}
OP_BY_NAME = {v: k for k, v in OP_NAMES.items()}

# Status codes the phone answers with.
E_SUCCESS = 0
E_UNKNOWN = 1
E_OP_HEADER_INVALID = 2
E_NO_RESOURCES = 3
E_READ_ERROR = 4
E_WRITE_ERROR = 5
E_UNKNOWN_PACKET_TYPE = 6
E_INVALID_ARG = 7
E_OBJECT_NOT_FOUND = 8
E_OBJECT_IS_DIR = 9
E_PERM_DENIED = 10
E_SERVICE_NOT_CONNECTED = 11
E_OP_TIMEOUT = 12
E_TOO_MUCH_DATA = 13
E_END_OF_DATA = 14
E_OP_NOT_SUPPORTED = 15
E_OBJECT_EXISTS = 16
E_OBJECT_BUSY = 17
E_NO_SPACE_LEFT = 18
E_IO_ERROR = 20

AFC_FAULTS = ("silence", "stall", "close", "close_mid_reply", "oversized_length",
              "wrong_packet_number", "bad_magic", "status")

WRITE_OPS = {OP_WRITE_FILE, OP_WRITE_PART, OP_TRUNCATE, OP_REMOVE_PATH, OP_MAKE_DIR,
             OP_WRITE_FILE_ATOM, OP_FILE_WRITE, OP_FILE_SET_SIZE, OP_RENAME_PATH, OP_MAKE_LINK,
             OP_SET_FILE_MOD_TIME, OP_REMOVE_PATH_AND_CONTENTS}


class AfcError(Exception):
    def __init__(self, code):
        super().__init__("AFC status %d" % code)
        self.code = code


def _errno_status(e):
    return {errno.ENOENT: E_OBJECT_NOT_FOUND, errno.ENOTDIR: E_OBJECT_NOT_FOUND,
            errno.EACCES: E_PERM_DENIED, errno.EPERM: E_PERM_DENIED,
            errno.EISDIR: E_OBJECT_IS_DIR}.get(e.errno, E_IO_ERROR)


class Handle:
    def __init__(self, fd, path, size, drop_faults):
        self.fd = fd
        self.path = path
        self.size = size
        self.pos = 0
        self.sent = 0
        self.drop_faults = drop_faults


class AfcConn:
    def __init__(self, phone, stream, root, service, log_requests=False):
        self.phone = phone
        self.cfg = phone.cfg.afc
        self.stream = stream
        self.root = os.path.realpath(root) if root else None
        self.service = service  # "afc" or "crash_afc" (fault matching)
        self.events = phone.events
        self.handles = {}
        self.pending = []
        self.next_handle = 1
        self.counts = {}
        self.log_requests = log_requests or self.cfg["log_requests"]
        self.stop = phone.stop_event

    def emit(self, event, **fields):
        self.events.emit(event, phone=self.phone.udid, service=self.service, **fields)

    # ---- paths ---------------------------------------------------------

    def resolve(self, path):
        """The host path for a phone path; never outside the root."""
        if self.root is None:
            raise AfcError(E_OBJECT_NOT_FOUND)
        parts = []
        for comp in path.replace("\\", "/").split("/"):
            if comp in ("", "."):
                continue
            if comp == "..":
                if not parts:
                    raise AfcError(E_PERM_DENIED)
                parts.pop()
                continue
            parts.append(comp)
        host = os.path.join(self.root, *parts) if parts else self.root
        # A link inside the tree must not lead out of it.
        parent = os.path.realpath(os.path.dirname(host)) if parts else self.root
        if parent != self.root and not parent.startswith(self.root + os.sep):
            raise AfcError(E_PERM_DENIED)
        return host

    def _inside(self, real):
        return real == self.root or real.startswith(self.root + os.sep)

    # ---- replies -------------------------------------------------------

    def _header(self, op, params_len, payload_len, pkt, fault):
        magic = MAGIC
        if fault is not None:
            if fault.kind == "wrong_packet_number":
                pkt = pkt + int(fault.get("packet_delta", 1))
            elif fault.kind == "bad_magic":
                magic = b"CFA6LPAX"
        entire = 40 + params_len + payload_len
        if fault is not None and fault.kind == "oversized_length":
            entire = int(fault.get("length", 1 << 40))
        return HEADER.pack(magic, entire, 40 + params_len, pkt, op)

    def _next_request_waiting(self):
        """Whether a whole further request is already buffered (so no reply is held back in vain)."""
        buf = self.stream.buf
        if len(buf) < 40:
            return False
        entire = struct.unpack_from("<Q", buf, 8)[0]
        return entire <= len(buf)

    def flush(self):
        """Sends the replies held back while more pipelined requests were waiting."""
        if self.pending:
            data = b"".join(self.pending)
            self.pending = []
            self.stream.sendall(data)

    def send(self, op, pkt, arrival, params=b"", payload=b"", fault=None):
        hdr = self._header(op, len(params), len(payload), pkt, fault)
        frame = hdr + params + payload
        self.stream.wait_latency(arrival)
        if fault is None:
            # While further requests of a pipelined batch are already here,
            # their replies go out together in one write.
            self.pending.append(frame)
            if not self._next_request_waiting() or len(self.pending) >= 64:
                self.flush()
            return
        self.flush()
        if fault is not None and fault.kind == "close_mid_reply":
            cut = max(1, len(frame) // 2)
            self.stream.sendall(frame[:cut])
            raise StreamClosed("closed mid-reply by a fault")
        if fault is not None and fault.kind == "oversized_length":
            self.stream.sendall(frame)
            self._wait_forever()
            raise StreamClosed("oversized length sent")
        self.stream.sendall(frame)

    def status(self, code, pkt, arrival, fault=None):
        self.send(OP_STATUS, pkt, arrival, struct.pack("<Q", code), b"", fault)

    def _wait_forever(self):
        t = threading.Thread(target=self.stream.drain_until_closed, daemon=True)
        t.start()
        while t.is_alive() and not self.stop.wait(0.1):
            pass

    # ---- main loop -----------------------------------------------------

    def run(self):
        self.emit("afc.connect", root=self.root)
        if self.phone.faults.fire(self.service, kinds=("silence",), request=None) is not None:
            self.stream.drain_until_closed()
            self.emit("afc.disconnect", requests={}, silenced=True)
            return
        try:
            while True:
                try:
                    hdr = self.stream.recv_exact(40)
                except (StreamClosed, OSError):
                    break
                magic, entire, this, pkt, op = HEADER.unpack(hdr)
                if magic != MAGIC or this < 40 or entire < this or entire > self.cfg["max_packet"]:
                    self.emit("afc.bad_request", magic=magic.hex(), entire=entire, this=this)
                    break
                params = self.stream.recv_exact(this - 40)
                payload = self.stream.recv_exact(entire - this) if entire > this else b""
                arrival = self.stream.last_fill
                if not self.handle(op, pkt, params, payload, arrival):
                    break
        except (StreamClosed, OSError) as e:
            log.debug("afc %s: %s", self.phone.udid, e)
        finally:
            try:
                self.flush()
            except OSError:
                pass
            for h in self.handles.values():
                try:
                    os.close(h.fd)
                except OSError:
                    pass
            self.handles.clear()
            self.emit("afc.disconnect", requests=self.counts, bytes_sent=self.stream.bytes_sent)

    def handle(self, op, pkt, params, payload, arrival):
        name = OP_NAMES.get(op, "op%d" % op)
        self.counts[name] = self.counts.get(name, 0) + 1
        path = None
        if op in (OP_READ_DIR, OP_GET_FILE_INFO, OP_REMOVE_PATH, OP_MAKE_DIR):
            path = _cstr(params)
        elif op == OP_FILE_OPEN:
            path = _cstr(params[8:])
        elif op in (OP_FILE_READ, OP_FILE_SEEK, OP_FILE_TELL, OP_FILE_CLOSE) and len(params) >= 8:
            h = self.handles.get(struct.unpack_from("<Q", params)[0])
            path = h.path if h else None
        if self.log_requests:
            self.emit("afc.request", op=name, packet=pkt, path=path)
        f = self.phone.faults.fire(self.service, kinds=AFC_FAULTS, request=name, path=path)
        if f is not None:
            self.flush()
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
                if self.stop.wait(float(delay) / 1000.0):
                    return False
                f = None
            elif f.kind == "status":
                self.status(int(f.get("code", E_IO_ERROR)), pkt, arrival)
                return True
        try:
            fn = getattr(self, "op_" + name, None)
            if fn is None:
                code = E_PERM_DENIED if op in WRITE_OPS else E_OP_NOT_SUPPORTED
                self.status(code, pkt, arrival, f)
                return True
            return fn(pkt, params, payload, arrival, f)
        except AfcError as e:
            self.status(e.code, pkt, arrival, f)
            return True

    # ---- operations ----------------------------------------------------

    def op_ReadDirectory(self, pkt, params, payload, arrival, f):
        host = self.resolve(_cstr(params))
        try:
            if not os.path.isdir(host):
                raise AfcError(E_OBJECT_NOT_FOUND if not os.path.lexists(host) else E_READ_ERROR)
            names = os.listdir(host)
        except OSError as e:
            raise AfcError(_errno_status(e))
        order = self.cfg["dir_order"]
        if order == "sorted":
            names.sort()
        elif order == "reverse":
            names.sort(reverse=True)
        data = b"".join(n.encode("utf-8", "surrogateescape") + b"\0" for n in [".", ".."] + names)
        self.send(OP_DATA, pkt, arrival, b"", data, f)
        return True

    def op_GetFileInfo(self, pkt, params, payload, arrival, f):
        host = self.resolve(_cstr(params))
        try:
            s = os.lstat(host)
        except OSError as e:
            raise AfcError(_errno_status(e))
        if st.S_ISDIR(s.st_mode):
            kind = "S_IFDIR"
        elif st.S_ISLNK(s.st_mode):
            kind = "S_IFLNK"
        elif st.S_ISREG(s.st_mode):
            kind = "S_IFREG"
        else:
            kind = "S_IFIFO"
        mtime = s.st_mtime_ns
        birth = getattr(s, "st_birthtime_ns", None) or min(mtime, s.st_ctime_ns)
        pairs = [("st_size", str(s.st_size)), ("st_blocks", str(s.st_blocks)),
                 ("st_nlink", str(s.st_nlink)), ("st_ifmt", kind),
                 ("st_mtime", str(mtime)), ("st_birthtime", str(birth))]
        if kind == "S_IFLNK":
            try:
                pairs.append(("st_linktarget", os.readlink(host)))
            except OSError:
                pass
        data = b"".join(k.encode() + b"\0" + v.encode("utf-8", "surrogateescape") + b"\0" for k, v in pairs)
        self.send(OP_DATA, pkt, arrival, b"", data, f)
        return True

    def op_GetDeviceInfo(self, pkt, params, payload, arrival, f):
        c = self.cfg
        pairs = [("Model", str(self.phone.values.get("ProductType", "iPhone"))),
                 ("FSTotalBytes", str(c["fs_total_bytes"])), ("FSFreeBytes", str(c["fs_free_bytes"])),
                 ("FSBlockSize", str(c["block_size"]))]
        data = b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in pairs)
        self.send(OP_DATA, pkt, arrival, b"", data, f)
        return True

    def op_FileOpen(self, pkt, params, payload, arrival, f):
        if len(params) < 9:
            raise AfcError(E_INVALID_ARG)
        mode = struct.unpack_from("<Q", params)[0]
        path = _cstr(params[8:])
        host = self.resolve(path)
        if mode != 1:
            self.emit("afc.write_refused", path=path, mode=mode)
            raise AfcError(E_PERM_DENIED)
        if len(self.handles) >= self.cfg["max_open_handles"]:
            self.emit("afc.handle_limit", open=len(self.handles), path=path)
            raise AfcError(self.cfg["handle_limit_status"])
        try:
            real = os.path.realpath(host)
            if not self._inside(real):
                raise AfcError(E_PERM_DENIED)
            if os.path.isdir(real):
                raise AfcError(E_OBJECT_IS_DIR)
            fd = os.open(real, os.O_RDONLY)
        except OSError as e:
            raise AfcError(_errno_status(e))
        size = os.fstat(fd).st_size
        drops = self.phone.faults.candidates(self.service, kinds=("drop_read_after_bytes",),
                                             request="FileRead", path=path)
        h = Handle(fd, path, size, drops)
        num = self.next_handle
        self.next_handle += 1
        self.handles[num] = h
        self.send(OP_FILE_OPEN_RES, pkt, arrival, struct.pack("<Q", num), b"", f)
        return True

    def _handle(self, params, need):
        if len(params) < need:
            raise AfcError(E_INVALID_ARG)
        h = self.handles.get(struct.unpack_from("<Q", params)[0])
        if h is None:
            raise AfcError(E_INVALID_ARG)
        return h

    def op_FileRead(self, pkt, params, payload, arrival, f):
        h = self._handle(params, 16)
        want = struct.unpack_from("<Q", params, 8)[0]
        if self.cfg["max_read"] > 0:
            want = min(want, self.cfg["max_read"])
        short = self.phone.faults.fire(self.service, kinds=("short_read",), request="FileRead", path=h.path)
        if short is not None:
            want = min(want, int(short.get("bytes", 1)))
        size = os.fstat(h.fd).st_size
        n = max(0, min(want, size - h.pos))
        if n < want and self._endless(h, pkt, arrival, f, want, n):
            return True
        if n == 0 and want > 0 and self.cfg["eof"] == "status14":
            self.status(E_END_OF_DATA, pkt, arrival, f)
            return True
        # A connection that drops after so many bytes of this file.
        for d in h.drop_faults:
            limit = int(d.get("bytes", 0))
            if h.sent + n > limit and d.try_fire():
                cut = max(0, limit - h.sent)
                self.phone.faults.note(d, self.service, request="FileRead", path=h.path)
                self.emit("afc.dropped", path=h.path, after_bytes=limit, offset=h.pos)
                hdr = self._header(OP_DATA, 0, n, pkt, None)
                self.stream.wait_latency(arrival)
                self.flush()
                self.stream.send_file_range(hdr, h.fd, h.pos, cut)
                raise StreamClosed("dropped by a fault")
        hdr = self._header(OP_DATA, 0, n, pkt, f)
        self.stream.wait_latency(arrival)
        self.flush()
        if f is not None and f.kind == "close_mid_reply":
            self.stream.send_file_range(hdr, h.fd, h.pos, n // 2)
            raise StreamClosed("closed mid-reply by a fault")
        self.stream.send_file_range(hdr, h.fd, h.pos, n)
        if f is not None and f.kind == "oversized_length":
            self._wait_forever()
            raise StreamClosed("oversized length sent")
        h.pos += n
        h.sent += n
        return True

    def _endless(self, h, pkt, arrival, f, want, n):
        """An `endless_read` fault: a read that reaches the end of the file is
        filled up past it (to `bytes` per read when given), so the file never
        ends. True when the reply went out."""
        endless = self.phone.faults.fire(self.service, kinds=("endless_read",), request="FileRead", path=h.path)
        if endless is None:
            return False
        extra = want - n
        if endless.get("bytes") is not None:
            extra = min(extra, int(endless.get("bytes")))
        data = os.pread(h.fd, n, h.pos) + b"\xa5" * extra
        self.send(OP_DATA, pkt, arrival, b"", data, f)
        h.pos += len(data)
        h.sent += len(data)
        return True

    def op_FileSeek(self, pkt, params, payload, arrival, f):
        h = self._handle(params, 24)
        whence, offset = struct.unpack_from("<Qq", params, 8)
        if whence == 0:
            pos = offset
        elif whence == 1:
            pos = h.pos + offset
        elif whence == 2:
            pos = os.fstat(h.fd).st_size + offset
        else:
            raise AfcError(E_INVALID_ARG)
        if pos < 0:
            raise AfcError(E_INVALID_ARG)
        h.pos = pos
        self.status(E_SUCCESS, pkt, arrival, f)
        return True

    def op_FileTell(self, pkt, params, payload, arrival, f):
        h = self._handle(params, 8)
        self.send(OP_FILE_TELL_RES, pkt, arrival, struct.pack("<Q", h.pos), b"", f)
        return True

    def op_FileClose(self, pkt, params, payload, arrival, f):
        if len(params) < 8:
            raise AfcError(E_INVALID_ARG)
        h = self.handles.pop(struct.unpack_from("<Q", params)[0], None)
        if h is None:
            raise AfcError(E_INVALID_ARG)
        os.close(h.fd)
        self.status(E_SUCCESS, pkt, arrival, f)
        return True


def _cstr(b):
    i = b.find(b"\0")
    if i >= 0:
        b = b[:i]
    return b.decode("utf-8", "surrogateescape")
