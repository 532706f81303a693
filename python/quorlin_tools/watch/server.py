"""The watcher's HTTP server: the page, its script, the event stream and a status, on 127.0.0.1 only.

Paths (anything else is 404, whatever it looks like):

* ``/``: the page of the latest run;
* ``/watch.js``: the update script;
* ``/events``: server-sent events, one ``page`` event per published page
  (the current one first, on every connection);
* ``/status``: the latest run as JSON (``runs`` counts the saves that ran).

The server answers only requests addressed to 127.0.0.1 or localhost on its
port (the Host header), so a web page elsewhere cannot read it through a
name that points at this machine. Every answer carries the page's content
security policy, ``no-store`` and ``nosniff``.
"""

from __future__ import annotations

import json
import secrets
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, NamedTuple, Optional

from .page import HEADER_POLICY, SCRIPT, SCRIPT_PATH

__all__ = ["LOOPBACK", "Snapshot", "Hub", "WatchServer", "check_bind_address"]

LOOPBACK = "127.0.0.1"
#: Seconds between keep-alive comments on an idle event stream.
KEEP_ALIVE_SECONDS = 15.0


def check_bind_address(address: str) -> str:
    """The address to bind: 127.0.0.1 (``localhost`` means it too); anything else raises ``ValueError``."""
    if address in (LOOPBACK, "localhost"):
        return LOOPBACK
    raise ValueError(f"{address}: the watcher serves on 127.0.0.1 only (the page shows the scenario to whoever "
                     "reaches it; to see it from another machine, forward the port, e.g. with ssh -L)")


class Snapshot(NamedTuple):
    """One published page: the document, the event that carries it, and the status."""

    version: int
    page: bytes
    event: bytes
    status: bytes
    stopped: bool


class Hub:
    """The latest page, published by the watch loop and read by the request threads."""

    def __init__(self) -> None:
        self.instance = secrets.token_hex(8)
        self._changed = threading.Condition()
        self._snapshot: Optional[Snapshot] = None
        self._closed = False
        self._streams = 0

    def publish(self, version: int, page: str, event: Dict[str, Any], status: Dict[str, Any],
                stopped: bool = False) -> None:
        data = json.dumps(event, ensure_ascii=False, separators=(",", ":"))
        snapshot = Snapshot(version, page.encode("utf-8"),
                            f"id: {version}\nevent: page\ndata: {data}\n\n".encode("utf-8"),
                            json.dumps(status, ensure_ascii=False, indent=1).encode("utf-8") + b"\n", stopped)
        with self._changed:
            self._snapshot = snapshot
            self._changed.notify_all()

    def current(self) -> Optional[Snapshot]:
        with self._changed:
            return self._snapshot

    def next_after(self, version: Optional[int], timeout: float) -> Optional[Snapshot]:
        """The latest snapshot if it is newer than ``version``, waiting up to ``timeout`` seconds for one;
        None when none came (or the hub is closed and none is left to send)."""
        def newer() -> bool:
            return self._snapshot is not None and self._snapshot.version != version

        with self._changed:
            self._changed.wait_for(lambda: self._closed or newer(), timeout)
            return self._snapshot if newer() else None

    def stream_opened(self) -> None:
        with self._changed:
            self._streams += 1

    def stream_closed(self) -> None:
        with self._changed:
            self._streams -= 1
            self._changed.notify_all()

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self, wait: float = 1.0) -> None:
        """Ends every event stream, waiting up to ``wait`` seconds for each to send what is left."""
        with self._changed:
            self._closed = True
            self._changed.notify_all()
            self._changed.wait_for(lambda: self._streams == 0, wait)


class WatchServer(ThreadingHTTPServer):
    """Serves a ``Hub`` on 127.0.0.1 (port 0: any free port)."""

    daemon_threads = True

    def __init__(self, hub: Hub, port: int = 0, address: str = LOOPBACK) -> None:
        self.hub = hub
        super().__init__((check_bind_address(address), port), _Handler)
        self.port: int = self.server_address[1]
        self.hosts = {f"{LOOPBACK}:{self.port}", f"localhost:{self.port}"}

    @property
    def url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}/"

    def stop(self) -> None:
        """Ends the event streams and stops serving."""
        self.hub.close()
        self.shutdown()
        self.server_close()


class _Handler(BaseHTTPRequestHandler):
    server: WatchServer
    def version_string(self) -> str:
        return "quorlin-watch"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass  # the watcher prints one line per run, not one per request

    def _head(self, status: int, content_type: str, length: Optional[int]) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Content-Security-Policy", HEADER_POLICY)
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("Cross-Origin-Resource-Policy", "same-origin")
        self.end_headers()

    def _answer(self, status: int, content_type: str, body: bytes) -> None:
        self._head(status, content_type, len(body))
        if self.command != "HEAD":
            self.wfile.write(body)

    def _refuse(self, status: HTTPStatus, text: str) -> None:
        self._answer(status, "text/plain; charset=utf-8", text.encode("utf-8") + b"\n")

    def do_HEAD(self) -> None:
        self.do_GET()

    def do_GET(self) -> None:
        if self.headers.get("Host", "") not in self.server.hosts:
            self._refuse(HTTPStatus.FORBIDDEN, "this server answers requests for 127.0.0.1 and localhost only")
            return
        path = self.path.split("?", 1)[0]
        snapshot = self.server.hub.current()
        if path == "/" and snapshot is not None:
            self._answer(HTTPStatus.OK, "text/html; charset=utf-8", snapshot.page)
        elif path == SCRIPT_PATH:
            self._answer(HTTPStatus.OK, "text/javascript; charset=utf-8", SCRIPT.encode("utf-8"))
        elif path == "/status" and snapshot is not None:
            self._answer(HTTPStatus.OK, "application/json", snapshot.status)
        elif path == "/events" and self.command == "GET":
            self._events()
        else:
            self._refuse(HTTPStatus.NOT_FOUND, "not found: this server serves its page, /watch.js, /events and "
                                               "/status only")

    def _events(self) -> None:
        hub = self.server.hub
        self._head(HTTPStatus.OK, "text/event-stream; charset=utf-8", None)
        hub.stream_opened()
        try:
            self.wfile.write(b"retry: 1000\n\n")
            version: Optional[int] = None
            while True:
                snapshot = hub.next_after(version, KEEP_ALIVE_SECONDS)
                if snapshot is None:
                    if hub.closed:
                        return
                    self.wfile.write(b": still watching\n\n")
                    self.wfile.flush()
                    continue
                version = snapshot.version
                self.wfile.write(snapshot.event)
                self.wfile.flush()
                if snapshot.stopped:
                    return
        except (BrokenPipeError, ConnectionResetError, TimeoutError):
            return
        finally:
            hub.stream_closed()
            self.close_connection = True
