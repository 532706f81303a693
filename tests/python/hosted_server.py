"""A scripted HTTP server for the hosted-client tests, run as its own process.

The hosted calls hold the interpreter lock for their whole duration, so the
server cannot live in the test process. It listens on two loopback ports:

* the service port answers every request from a script of responses, one
  entry per request in arrival order, and records each request (request
  line, raw header lines in order, body, arrival time);
* the control port (plain HTTP) takes the script and hands out the record:
  POST /script with {"responses": [...]} replaces the script and clears the
  record, GET /requests returns the record as JSON.

The third port is a small HTTP proxy, as a company network would put in the
way: a CONNECT request (what a client sends for an https:// URL through a
proxy) is answered with "HTTP/1.1 200 Connection established" and a header
of its own, then bytes are relayed both ways; a request in absolute form
(an http:// URL through a proxy) is passed on to its host with
"Connection: close" and the answer relayed back. Only 127.0.0.1 is reached.
POST /script may also hold "proxy": "tunnel" (the default) or "refuse"
(every request gets "403 Forbidden" with the body "blocked by policy" and
the connection is closed); GET /proxied returns the request line and header
lines of every request the proxy got since the last POST /script.

A response entry holds "status", optional "reason", "headers" ([name, value]
pairs, sent in order, duplicates allowed), the body as "body" (UTF-8 text),
"body_latin1" (one character per byte) or "body_fill" ({"pattern": latin-1
text, "size": bytes}: the pattern repeated to that size, streamed without
being held whole), "head_delay" (seconds before anything is sent),
"body_stall" (seconds between the head and the body), "body_trickle"
(seconds between single body bytes), "chunked" (send the body with chunked
transfer coding) and "body_cut" (send only that many body bytes, then close
the connection; a chunked body also lacks its last chunk). A
Content-Length header is added unless the entry names one or is chunked. A
request that finds the script empty gets 200 with the body
{"unscripted":true}.

Usage: hosted_server.py [--tls CERT KEY]. The first line printed is
"PORTS <service> <control> <proxy>". The process ends when its standard input
closes, and after ten minutes at the latest.
"""

import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time

LIFETIME_SECONDS = 600
SOCKET_TIMEOUT_SECONDS = 30

_lock = threading.Lock()
_script = []
_requests = []
_proxy_mode = "tunnel"
_proxied = []

DEFAULT_RESPONSE = {"status": 200, "body": '{"unscripted":true}'}


class _RecordingReader:
    """Wraps the request stream and keeps every line read through it."""

    def __init__(self, raw):
        self._raw = raw
        self.lines = []

    def readline(self, *args):
        line = self._raw.readline(*args)
        self.lines.append(line)
        return line

    def read(self, *args):
        return self._raw.read(*args)

    def __getattr__(self, name):
        return getattr(self._raw, name)


class _Body:
    """The body of a scripted response, produced piece by piece."""

    def __init__(self, response):
        fill = response.get("body_fill")
        if fill is not None:
            self._pattern = fill["pattern"].encode("latin-1")
            self.size = fill["size"]
        else:
            if "body_latin1" in response:
                self._pattern = response["body_latin1"].encode("latin-1")
            else:
                self._pattern = response.get("body", "").encode("utf-8")
            self.size = len(self._pattern)

    def pieces(self, limit, piece_size):
        """The body's first `limit` bytes (all when None) in pieces."""
        total = self.size if limit is None else min(limit, self.size)
        if not self._pattern:
            return
        block = self._pattern * (piece_size // len(self._pattern) + 2)
        sent = 0
        while sent < total:
            offset = sent % len(self._pattern)
            n = min(piece_size, total - sent)
            yield memoryview(block)[offset:offset + n]
            sent += n


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = SOCKET_TIMEOUT_SECONDS

    def setup(self):
        super().setup()
        self.rfile = _RecordingReader(self.rfile)

    def log_message(self, *args):
        pass

    def _serve(self):
        lines = self.rfile.lines
        self.rfile.lines = []
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "time": time.monotonic(),
            "request_line": lines[0].rstrip(b"\r\n").decode("latin-1") if lines else "",
            "method": self.command,
            "path": self.path,
            "headers": [line.rstrip(b"\r\n").decode("latin-1") for line in lines[1:-1]],
            "body": body.decode("latin-1"),
        }
        with _lock:
            _requests.append(record)
            response = _script.pop(0) if _script else DEFAULT_RESPONSE
        self._answer(response)

    def _answer(self, response):
        time.sleep(response.get("head_delay", 0))
        body = _Body(response)
        chunked = response.get("chunked", False)
        status = response["status"]
        reason = response.get("reason", "Scripted")
        head = [f"HTTP/1.1 {status} {reason}"]
        names = set()
        for name, value in response.get("headers", []):
            head.append(f"{name}: {value}")
            names.add(name.lower())
        if chunked:
            head.append("Transfer-Encoding: chunked")
        elif "content-length" not in names:
            head.append(f"Content-Length: {body.size}")
        cut = response.get("body_cut")
        try:
            self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            self.wfile.flush()
            stall = response.get("body_stall", 0)
            if stall:
                time.sleep(stall)
                self.close_connection = True
            trickle = response.get("body_trickle", 0)
            for piece in body.pieces(cut, 1 if trickle else 1 << 20):
                if chunked:
                    piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
                self.wfile.write(piece)
                self.wfile.flush()
                if trickle:
                    time.sleep(trickle)
                    self.close_connection = True
            if cut is not None:
                self.close_connection = True
            elif chunked:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except OSError:
            self.close_connection = True

    do_POST = _serve
    do_GET = _serve
    do_PUT = _serve


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = SOCKET_TIMEOUT_SECONDS

    def log_message(self, *args):
        pass

    def _reply(self, payload):
        data = json.dumps(payload).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        payload = json.loads(self.rfile.read(length) or b"{}")
        global _proxy_mode
        with _lock:
            _script[:] = payload.get("responses", [])
            _requests.clear()
            _proxy_mode = payload.get("proxy", "tunnel")
            _proxied.clear()
        self._reply({"ok": True})

    def do_GET(self):
        with _lock:
            record = list(_proxied if self.path == "/proxied" else _requests)
        self._reply(record)


REFUSAL = b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\nblocked by policy"
ESTABLISHED = b"HTTP/1.1 200 Connection established\r\nProxy-Agent: quorlin-test-proxy/1.0\r\n\r\n"


def _relay(a, b):
    """Copies bytes both ways until one side closes."""
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], SOCKET_TIMEOUT_SECONDS)
        if not readable:
            return
        for source in readable:
            data = source.recv(1 << 16)
            if not data:
                return
            (b if source is a else a).sendall(data)


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(SOCKET_TIMEOUT_SECONDS)
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(1 << 16)
            if not data:
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        with _lock:
            _proxied.append({"request_line": lines[0], "headers": lines[1:]})
            mode = _proxy_mode
        if mode == "refuse":
            client.sendall(REFUSAL)
            return
        method, target, version = lines[0].split(" ")
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
        else:
            # http://host:port/path: the request goes on in origin form.
            authority, _, path = target.partition("://")[2].partition("/")
            host, port = authority.rsplit(":", 1)
            kept = [line for line in lines[1:] if line.split(":", 1)[0].lower()
                    not in ("proxy-connection", "connection")]
            rest = ("\r\n".join([f"{method} /{path} {version}", *kept, "Connection: close"]) +
                    "\r\n\r\n").encode("latin-1") + rest
        if host != "127.0.0.1":
            client.sendall(REFUSAL)
            return
        with socket.create_connection((host, int(port)), timeout=SOCKET_TIMEOUT_SECONDS) as upstream:
            if method == "CONNECT":
                client.sendall(ESTABLISHED)
            if rest:
                upstream.sendall(rest)
            _relay(client, upstream)


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls_context = None

    def finish_request(self, request, client_address):
        request.settimeout(SOCKET_TIMEOUT_SECONDS)
        if self.tls_context is not None:
            request = self.tls_context.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def _exit_when_orphaned():
    try:
        sys.stdin.buffer.read()
    finally:
        os._exit(0)


def main(argv):
    service = QuietServer(("127.0.0.1", 0), ServiceHandler)
    if len(argv) == 4 and argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(argv[2], argv[3])
        service.tls_context = context
    control = QuietServer(("127.0.0.1", 0), ControlHandler)
    proxy = ProxyServer(("127.0.0.1", 0), ProxyHandler)
    for server in (service, control, proxy):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=_exit_when_orphaned, daemon=True).start()
    print(f"PORTS {service.server_address[1]} {control.server_address[1]} {proxy.server_address[1]}", flush=True)
    time.sleep(LIFETIME_SECONDS)
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv)
