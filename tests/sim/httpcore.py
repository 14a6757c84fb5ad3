"""A small HTTP/1.1 server of our own, so that every byte on the wire is
under the simulator's control: keep-alive, chunked replies, replies cut
short, dropped and stalled connections.

One thread per accepted connection; each connection gets an id (1, 2, ...)
in the order of acceptance, which the request log carries.
"""

import base64
import http
import json
import os
import select
import socket
import ssl
import struct
import threading
import time

MAX_LINE = 16 * 1024
MAX_HEADERS = 200
MAX_BODY = 64 * 1024 * 1024
MAX_BLANK_LINES = 64
# How long an orderly close waits for the client to finish reading.
LINGER_SECONDS = 2.0


class BadRequest(Exception):
    pass


class PeerClosed(Exception):
    pass


class Idle(Exception):
    pass


# --- transports -------------------------------------------------------------

class PlainTransport:
    def __init__(self, sock):
        self.sock = sock

    def handshake(self):
        pass

    def recv(self, size):
        return self.sock.recv(size)

    def send(self, data):
        self.sock.sendall(data)

    def buffered(self):
        return False

    def close_notify(self):
        pass


class TlsTransport:
    """TLS through memory buffers: records go out exactly when we send, and a
    close can send close_notify without waiting for the client's."""

    def __init__(self, sock, context):
        self.sock = sock
        self._in = ssl.MemoryBIO()
        self._out = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._in, self._out, server_side=True)

    def _flush(self):
        data = self._out.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if data:
            self._in.write(data)
        else:
            self._in.write_eof()
        return bool(data)

    def handshake(self):
        while True:
            try:
                self._tls.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                if not self._fill():
                    raise PeerClosed()

    def recv(self, size):
        while True:
            try:
                data = self._tls.read(size)
                self._flush()
                return data
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def send(self, data):
        # In slices, so that a large body is not encrypted into memory whole
        # before the first byte leaves.
        view = memoryview(data)
        for at in range(0, len(view), 1 << 18):
            self._tls.write(view[at:at + (1 << 18)])
            self._flush()
        self._flush()

    def buffered(self):
        return self._tls.pending() > 0 or self._in.pending > 0

    def close_notify(self):
        try:
            self._tls.unwrap()
        except ssl.SSLError:
            pass
        try:
            self._flush()
        except OSError:
            pass


# --- requests ---------------------------------------------------------------

class Request:
    def __init__(self, method, target, version, headers, body, body_chunked):
        self.method = method
        self.target = target
        self.path = target.split("?", 1)[0]
        self.version = version
        self.headers = headers          # [(name, value)] as received, order kept
        self.body = body                # bytes
        self.body_chunked = body_chunked
        self.conn_id = 0
        self.seq = 0
        self.tls = False

    def header(self, name, default=None):
        name = name.lower()
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return default

    def wants_close(self):
        tokens = [t.strip().lower() for t in (self.header("Connection") or "").split(",")]
        if self.version == "HTTP/1.0":
            return "keep-alive" not in tokens
        return "close" in tokens

    def json(self):
        """The body as JSON, or None when it is not JSON."""
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None


class Reader:
    def __init__(self, transport, sock):
        self.transport = transport
        self.sock = sock
        self.buf = bytearray()

    def _more(self, idle=None):
        """Reads more input; with idle set, gives up (Idle) when none comes
        within that many seconds."""
        if idle and not self.transport.buffered():
            r, _, _ = select.select([self.sock], [], [], idle)
            if not r:
                raise Idle()
        data = self.transport.recv(65536)
        if not data:
            raise PeerClosed()
        self.buf += data

    def line(self, idle=None):
        while True:
            at = self.buf.find(b"\n")
            if at >= 0:
                if at + 1 > MAX_LINE:
                    raise BadRequest("line too long")
                out = bytes(self.buf[:at + 1])
                del self.buf[:at + 1]
                return out.rstrip(b"\r\n")
            if len(self.buf) > MAX_LINE:
                raise BadRequest("line too long")
            # Only the wait for a request's first byte counts as idle.
            self._more(idle if not self.buf.strip(b"\r\n") else None)

    def exact(self, n):
        while len(self.buf) < n:
            self._more()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


def read_request(reader, on_continue, idle=None):
    """Reads one request. Raises PeerClosed when the stream ends between
    requests, Idle when no request starts within idle seconds, BadRequest
    for what cannot be parsed."""
    blank = 0
    while True:
        line = reader.line(idle)
        if line:
            break
        # A stray CRLF between requests is tolerated.
        blank += 1
        if blank > MAX_BLANK_LINES:
            raise BadRequest("too many blank lines")
    try:
        method, target, version = line.decode("ascii").split(" ")
    except (UnicodeDecodeError, ValueError):
        raise BadRequest("malformed request line") from None
    if not version.startswith("HTTP/1."):
        raise BadRequest("unsupported HTTP version")
    headers = []
    try:
        while True:
            h = reader.line()
            if not h:
                break
            if len(headers) >= MAX_HEADERS:
                raise BadRequest("too many header lines")
            if h[:1] in (b" ", b"\t") or b":" not in h:
                raise BadRequest("malformed header line")
            name, value = h.split(b":", 1)
            headers.append((name.decode("latin-1"), value.strip(b" \t").decode("latin-1")))
    except PeerClosed:
        raise BadRequest("stream ended inside the request head") from None

    req = Request(method, target, version, headers, b"", False)
    if (req.header("Expect") or "").lower() == "100-continue":
        on_continue()
    try:
        if "chunked" in (req.header("Transfer-Encoding") or "").lower():
            req.body = _read_chunked(reader)
            req.body_chunked = True
        elif req.header("Content-Length") is not None:
            text = req.header("Content-Length")
            if not text.isdigit() or int(text) > MAX_BODY:
                raise BadRequest("bad Content-Length")
            req.body = reader.exact(int(text))
    except PeerClosed:
        raise BadRequest("stream ended inside the request body") from None
    return req


def _read_chunked(reader):
    body = bytearray()
    while True:
        size_text = reader.line().split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise BadRequest("bad chunk size") from None
        if size == 0:
            while reader.line():   # trailer lines, up to the empty one
                pass
            return bytes(body)
        if len(body) + size > MAX_BODY:
            raise BadRequest("request body too large")
        body += reader.exact(size)
        if reader.line():
            raise BadRequest("chunk not followed by CRLF")


# --- replies ----------------------------------------------------------------

class Reply:
    def __init__(self, status, body=b"", headers=None, reason=None):
        self.status = status
        self.reason = reason
        self.headers = list(headers or [])
        self.body = body

    def reason_text(self):
        if self.reason is not None:
            return self.reason
        try:
            return http.HTTPStatus(self.status).phrase
        except ValueError:
            return "Unknown"


def json_reply(obj, status=200, headers=None):
    return Reply(status, json.dumps(obj).encode("utf-8"),
                 [("Content-Type", "application/json")] + list(headers or []))


def error_reply(status, message):
    """The servers' JSON error form."""
    return json_reply({"Success": False, "Error": message}, status)


def encode_reply(reply, chunked=False, chunk_size=0, close=False, framed=True):
    """Returns (head, body) as sent on the wire. Headers the reply sets
    itself (Content-Length, Transfer-Encoding, Connection) are left as given,
    so a scenario can announce what it likes. Unframed, the body carries no
    length and ends with the connection."""
    headers = list(reply.headers)
    names = {n.lower() for n, _ in headers}
    body = reply.body
    if chunked:
        if "transfer-encoding" not in names:
            headers.append(("Transfer-Encoding", "chunked"))
        size = chunk_size or max(len(body), 1)
        pieces = [body[i:i + size] for i in range(0, len(body), size)]
        body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    elif framed and "content-length" not in names:
        headers.append(("Content-Length", str(len(body))))
    if close and "connection" not in names:
        headers.append(("Connection", "close"))
    head = "HTTP/1.1 %d %s\r\n" % (reply.status, reply.reason_text())
    head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    return head.encode("latin-1"), body


# --- connections ------------------------------------------------------------

class Connection:
    def __init__(self, server, sock, conn_id):
        self.server = server
        self.sock = sock
        self.id = conn_id
        self.tls = server.tls_context is not None
        self.transport = TlsTransport(sock, server.tls_context) if self.tls else PlainTransport(sock)
        self.reader = Reader(self.transport, sock)
        self.seq = 0

    # Primitives the request handler uses -----------------------------------

    def send(self, data, split=(), split_delay=0.0):
        """Sends bytes, pausing at the given offsets so they arrive in pieces."""
        start = 0
        for at in list(split) + [len(data)]:
            at = min(at, len(data))
            if at > start:
                self.transport.send(data[start:at])
                start = at
            if at < len(data):
                time.sleep(split_delay)

    def close(self, reset=False, notify=True):
        """Orderly close (close_notify under TLS unless notify is false, then
        FIN, and a short wait for the client to read), or a TCP reset."""
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                if notify:
                    self.transport.close_notify()
                self.sock.shutdown(socket.SHUT_WR)
                # Closing with unread input would send a reset that can
                # destroy the reply before the client has read it.
                deadline = time.monotonic() + LINGER_SECONDS
                while time.monotonic() < deadline:
                    r, _, _ = select.select([self.sock], [], [], deadline - time.monotonic())
                    if not r or not self.sock.recv(65536):
                        break
        except OSError:
            pass
        finally:
            self.sock.close()

    def wait_closed(self):
        """Holds the connection without answering until the client closes it."""
        while True:
            r, _, _ = select.select([self.sock], [], [])
            if r and not self.sock.recv(65536):
                return

    # The loop ---------------------------------------------------------------

    def _continue(self):
        self.transport.send(b"HTTP/1.1 100 Continue\r\n\r\n")

    def run(self):
        closed = False
        try:
            self.sock.settimeout(None)
            self.transport.handshake()
            while True:
                try:
                    req = read_request(self.reader, self._continue, self.server.idle_timeout)
                except (PeerClosed, Idle):
                    break   # Idle: the kept-alive connection is dropped
                except BadRequest as e:
                    self.server.log.write_error(self, str(e))
                    head, body = encode_reply(error_reply(400, str(e)), close=True)
                    self.send(head + body)
                    break
                self.seq += 1
                req.conn_id, req.seq, req.tls = self.id, self.seq, self.tls
                self.server.log.write(req)
                if not self.server.handler(self, req):
                    closed = True
                    return
        except (OSError, ssl.SSLError, PeerClosed):
            pass
        finally:
            if not closed:
                self.close()


class Server:
    """Listens on 127.0.0.1 only. handler(connection, request) answers one
    request and returns True to keep the connection, False when it has
    closed it."""

    def __init__(self, port, handler, log, tls_context=None, idle_timeout=0):
        self.handler = handler
        self.log = log
        self.tls_context = tls_context
        self.idle_timeout = idle_timeout
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]

    def serve_forever(self):
        conn_id = 0
        while True:
            sock, _ = self.listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn_id += 1
            conn = Connection(self, sock, conn_id)
            threading.Thread(target=conn.run, name=f"conn-{conn_id}", daemon=True).start()


# --- request log ------------------------------------------------------------

class RequestLog:
    """One JSON line per request, flushed at once so tests can read it while
    the simulator runs. Written before the request is answered."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = None
        if path:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            self._file = os.fdopen(fd, "w", encoding="utf-8")

    def _put(self, entry):
        if self._file is None:
            return
        line = json.dumps(entry, ensure_ascii=True)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()

    def write(self, req):
        try:
            body, encoding = req.body.decode("utf-8"), "utf-8"
        except UnicodeDecodeError:
            body, encoding = base64.b64encode(req.body).decode("ascii"), "base64"
        self._put({
            "time": round(time.time(), 3), "conn": req.conn_id, "seq": req.seq, "tls": req.tls,
            "method": req.method, "path": req.target, "version": req.version,
            "headers": [[n, v] for n, v in req.headers],
            "body": body, "body_encoding": encoding, "body_chunked": req.body_chunked,
        })

    def write_error(self, conn, message):
        self._put({"time": round(time.time(), 3), "conn": conn.id, "seq": conn.seq + 1,
                   "tls": conn.tls, "error": message})
