"""One byte stream to a client: buffered reads, optional TLS, link shaping.

The same class carries a multiplexer connection that became a tunnel, a direct
TCP connection to a network phone's lockdown port, and a service connection.
TLS runs over memory BIOs so that bytes already buffered are never lost when a
connection switches to TLS or back to plain framing.
"""

import os
import socket
import ssl
import threading
import time

RECV_CHUNK = 1 << 20
SOCK_BUF = 4 << 20


def tune_socket(sock):
    for opt in (socket.SO_SNDBUF, socket.SO_RCVBUF):
        try:
            sock.setsockopt(socket.SOL_SOCKET, opt, SOCK_BUF)
        except OSError:
            pass
    if sock.family in (socket.AF_INET, socket.AF_INET6):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass


class Link:
    """The shaped link of one phone, shared by all its connections.

    bandwidth is in bytes per second (0 = unlimited); latency is the one-way
    delay in seconds added before each reply to a request.
    """

    def __init__(self, bandwidth=0, latency_ms=0):
        self.set(bandwidth, latency_ms)
        self._lock = threading.Lock()
        self._next = 0.0

    def set(self, bandwidth=0, latency_ms=0):
        self.bandwidth = float(bandwidth or 0)
        self.latency = float(latency_ms or 0) / 1000.0

    @property
    def shaped(self):
        return self.bandwidth > 0

    def reserve(self, nbytes):
        """Books nbytes on the link; returns the moment they have gone out."""
        with self._lock:
            now = time.monotonic()
            # A little slack makes up for sleeps that overshoot, so the rate holds.
            start = max(now - 0.002, self._next)
            self._next = start + nbytes / self.bandwidth
            return self._next

    def chunk(self):
        return max(16 << 10, min(256 << 10, int(self.bandwidth / 100)))


class StreamClosed(Exception):
    pass


class Stream:
    def __init__(self, sock, initial=b"", link=None, label=""):
        self.sock = sock
        self.buf = bytearray(initial)
        self.link = link
        self.label = label
        self.tls = None
        self._in_bio = None
        self._out_bio = None
        self.last_fill = time.monotonic()
        self.closed = False
        self.bytes_sent = 0
        self._send_lock = threading.Lock()
        tune_socket(sock)

    # ---- reading -------------------------------------------------------

    def _fill(self):
        """Adds at least one byte to the buffer; False at the end of the stream."""
        if self.tls is None:
            data = self.sock.recv(RECV_CHUNK)
            if not data:
                return False
            self.buf += data
            self.last_fill = time.monotonic()
            return True
        while True:
            try:
                data = self.tls.read(RECV_CHUNK)
                self._flush_tls()
                if not data:
                    return False
                self.buf += data
                self.last_fill = time.monotonic()
                return True
            except ssl.SSLWantReadError:
                self._flush_tls()
                raw = self.sock.recv(RECV_CHUNK)
                if not raw:
                    return False
                self._in_bio.write(raw)
            except ssl.SSLZeroReturnError:
                return False

    def recv_exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise StreamClosed("end of stream after %d of %d bytes" % (len(self.buf), n))
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def recv_some(self):
        if not self.buf and not self._fill():
            raise StreamClosed("end of stream")
        out = bytes(self.buf)
        self.buf.clear()
        return out

    def buffered(self):
        return len(self.buf)

    def drain_until_closed(self):
        """Reads and drops everything until the peer closes (a silent phone)."""
        try:
            while True:
                self.buf.clear()
                if not self._fill():
                    return
        except OSError:
            return

    # ---- writing -------------------------------------------------------

    def _raw_send(self, data):
        if self.link is not None and self.link.shaped:
            view = memoryview(data)
            step = self.link.chunk()
            for i in range(0, len(view), step):
                piece = view[i:i + step]
                until = self.link.reserve(len(piece))
                self.sock.sendall(piece)
                delay = until - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        else:
            self.sock.sendall(data)

    def _flush_tls(self):
        if self._out_bio is not None and self._out_bio.pending:
            self._raw_send(self._out_bio.read())

    def sendall(self, data):
        with self._send_lock:
            if self.tls is None:
                self._raw_send(data)
            else:
                view = memoryview(data)
                for i in range(0, len(view), 1 << 16):
                    self.tls.write(view[i:i + (1 << 16)])
                    self._flush_tls()
            self.bytes_sent += len(data)

    def sendall_parts(self, parts):
        if len(parts) == 1:
            self.sendall(parts[0])
        else:
            self.sendall(b"".join(parts))

    def send_file_range(self, header, fd, offset, count):
        """Sends header then count bytes of fd from offset (zero-copy when plain)."""
        if self.tls is None and (self.link is None or not self.link.shaped):
            with self._send_lock:
                self.sock.sendall(header)
                sent = 0
                while sent < count:
                    n = os.sendfile(self.sock.fileno(), fd, offset + sent, count - sent)
                    if n == 0:
                        raise StreamClosed("file shrank while sending")
                    sent += n
                self.bytes_sent += len(header) + count
            return
        data = os.pread(fd, count, offset)
        if len(data) < count:
            raise StreamClosed("file shrank while sending")
        self.sendall(header + data)

    def wait_latency(self, arrival):
        """Holds a reply back until the link's one-way delay after its request arrived."""
        if self.link is not None and self.link.latency > 0:
            delay = arrival + self.link.latency - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    # ---- TLS -----------------------------------------------------------

    def start_tls_server(self, context, timeout=30.0):
        """Runs the server side of a TLS handshake on this stream."""
        self._in_bio = ssl.MemoryBIO()
        self._out_bio = ssl.MemoryBIO()
        obj = context.wrap_bio(self._in_bio, self._out_bio, server_side=True)
        if self.buf:
            self._in_bio.write(bytes(self.buf))
            self.buf.clear()
        deadline = time.monotonic() + timeout
        old_timeout = self.sock.gettimeout()
        try:
            while True:
                try:
                    obj.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    if self._out_bio.pending:
                        self._raw_send(self._out_bio.read())
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        raise TimeoutError("TLS handshake timed out")
                    self.sock.settimeout(remaining)
                    raw = self.sock.recv(RECV_CHUNK)
                    if not raw:
                        raise StreamClosed("peer closed during the TLS handshake")
                    self._in_bio.write(raw)
        except Exception:
            # Let the peer see our alert, if any.
            try:
                if self._out_bio.pending:
                    self._raw_send(self._out_bio.read())
            except OSError:
                pass
            self._in_bio = self._out_bio = None
            raise
        finally:
            try:
                self.sock.settimeout(old_timeout)
            except OSError:
                pass
        if self._out_bio.pending:
            self._raw_send(self._out_bio.read())
        self.tls = obj
        return obj

    def stop_tls(self, timeout=2.0):
        """Ends TLS (close_notify both ways) and goes back to plain bytes."""
        obj = self.tls
        if obj is None:
            return
        old_timeout = self.sock.gettimeout()
        deadline = time.monotonic() + timeout
        try:
            while True:
                try:
                    obj.unwrap()
                    break
                except ssl.SSLWantReadError:
                    self._flush_tls()
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        break
                    self.sock.settimeout(remaining)
                    raw = self.sock.recv(RECV_CHUNK)
                    if not raw:
                        break
                    self._in_bio.write(raw)
                except (ssl.SSLError, OSError):
                    break
            self._flush_tls()
        finally:
            try:
                self.sock.settimeout(old_timeout)
            except OSError:
                pass
        # Bytes after the peer's close_notify are plain again.
        rest = self._in_bio.read() if self._in_bio is not None else b""
        self.tls = None
        self._in_bio = self._out_bio = None
        if rest:
            self.buf[0:0] = rest

    def peer_cert_der(self):
        if self.tls is None:
            return None
        return self.tls.getpeercert(binary_form=True)

    def tls_info(self):
        if self.tls is None:
            return {}
        c = self.tls.cipher()
        return {"version": self.tls.version(), "cipher": c[0] if c else None}

    # ---- closing -------------------------------------------------------

    def shutdown(self):
        """Closes from any thread; a blocked reader wakes up."""
        if self.closed:
            return
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        self.shutdown()
        try:
            self.sock.close()
        except OSError:
            pass
