"""The network around an IP driver: an HTTP server on loopback and the
host's interfaces as psutil lists them.

- ``HttpPeer``: an HTTP/1.1 server on 127.0.0.1 (port chosen by the system)
  that records each request and answers from a script; ``STALL`` and
  ``CLOSE`` script a master that never answers or drops the connection.
- ``ipv4``, ``ipv6``, ``link``: entries of a host interface with the fields
  of psutil's (``family``, ``address``, ``netmask``, ``broadcast``, ``ptp``).
"""

import socket
import threading
from collections import namedtuple
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import psutil

# What the handler does instead of answering.
STALL = "stall"  # wait without answering until the test ends
CLOSE = "close"  # close the connection without an answer

# The longest a stalled request is held; the test has ended long before.
STALL_LIMIT = 10.0


class HttpPeer:
    """An HTTP/1.1 server on 127.0.0.1, port chosen by the system, serving in
    threads of its own.

    - ``address``: "127.0.0.1:<port>", what a driver puts before the path.
    - ``requests``: ``(method, path, headers, body, client port)`` of each
      request, in arrival order (``headers`` a plain dict).
    - ``answers``: what the next requests get, in order: ``(status, body
      bytes)``, ``STALL`` or ``CLOSE``; ``(200, b"")`` once it is empty.
    - ``onRequest``: called with each request's record before it is answered.
    """

    def __init__(self):
        peer = self
        self.requests = []
        self.answers = []
        self.onRequest = None
        self._release = threading.Event()

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                record = (self.command, self.path, dict(self.headers), body,
                          self.client_address[1])
                peer.requests.append(record)
                if peer.onRequest is not None:
                    peer.onRequest(record)
                answer = peer.answers.pop(0) if peer.answers else (200, b"")
                if answer == STALL:
                    peer._release.wait(STALL_LIMIT)
                    self.close_connection = True
                    return
                if answer == CLOSE:
                    self.close_connection = True
                    return
                status, data = answer
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                if status != 204:
                    self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if status != 204:
                    self.wfile.write(data)

            do_GET = do_POST = do_DELETE = _serve

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.address = "127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def close(self):
        self._release.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5.0)


Entry = namedtuple("Entry", "family address netmask broadcast ptp")


def ipv4(address, netmask="255.255.255.0", broadcast=None):
    """An IPv4 entry of a host interface as psutil lists it."""
    return Entry(socket.AF_INET, address, netmask, broadcast, None)


def ipv6(address):
    return Entry(socket.AF_INET6, address, "ffff:ffff:ffff:ffff::", None, None)


def link(mac, family=psutil.AF_LINK):
    return Entry(family, mac, None, "ff:ff:ff:ff:ff:ff", None)
