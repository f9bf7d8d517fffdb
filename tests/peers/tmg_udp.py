"""A TMG master on UDP at a loopback address, answering from a script.

Wire format (one frame per datagram): octets 0-1 the total length of the
frame, little-endian, these two octets included; octet 2 the marker 0x02;
octet 3 the command (request) or confirmation code (answer); octet 4 the
port; the payload after it. Masters listen on one UDP port and answer to
the sender of the request. Unasked, a master sends event frames (code 0x04:
port, then the raw event) and streamed process data (code 0x20: port, then
the data).

``frame(code, port, payload)`` makes a frame (``payload`` bytes or
hexadecimal text). ``hexframe(text)`` is the octets of hexadecimal text.

``TmgUdpMaster(host, port)`` listens on (``host``, ``port``) (port 0: a free
one; ``address`` is the pair it got). ``on(code, *replies)`` scripts the
answer to every request of that command code: each reply is a frame (bytes
or hexadecimal text), a number (a pause of that many seconds before the
next reply), or a callable taking the request and returning a list of such
replies. A request of a code without a script is not answered.
``ignore`` (a number of requests) leaves that many requests unanswered
before any answer. ``send(frame, to)`` sends a frame unasked, to ``to`` or
to the sender of the last request.

Kept: ``requests``, the octets of each request received, and ``senders``,
the address each came from.
"""

import select
import socket
import threading
import time

POLL = 0.02


def hexframe(text):
    return bytes.fromhex(text)


def frame(code, port, payload=b""):
    if isinstance(payload, str):
        payload = bytes.fromhex(payload)
    size = 5 + len(payload)
    return bytes([size & 0xFF, size >> 8, 0x02, code, port]) + payload


class TmgUdpMaster:
    def __init__(self, host, port=0):
        self.host = host
        self.requests = []
        self.senders = []
        self.ignore = 0
        self._scripts = {}
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((host, port))
        self.address = self._sock.getsockname()
        self.port = self.address[1]
        self._thread = threading.Thread(target=self._serve, daemon=True,
                                        name="tmg master " + host)
        self._thread.start()

    def on(self, code, *replies):
        self._scripts[code] = list(replies)

    def send(self, data, to=None):
        if isinstance(data, str):
            data = hexframe(data)
        target = to if to is not None else self.senders[-1]
        self._sock.sendto(data, target)

    def _reply(self, request, replies):
        for r in replies:
            if self._stop.is_set():
                return
            if callable(r):
                self._reply(request, r(request))
            elif isinstance(r, (int, float)):
                time.sleep(r)
            else:
                self.send(r)

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._sock], [], [], POLL)
            if not ready:
                continue
            try:
                data, sender = self._sock.recvfrom(2048)
            except OSError:
                return
            self.requests.append(data)
            self.senders.append(sender)
            if self.ignore:
                self.ignore -= 1
                continue
            if len(data) > 3 and data[3] in self._scripts:
                self._reply(data, self._scripts[data[3]])

    def close(self):
        self._stop.set()
        self._thread.join(2.0)
        self._sock.close()
