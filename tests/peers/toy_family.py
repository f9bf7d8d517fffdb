"""The master of the toy family (tests/toyfamily) on UDP at a loopback
address, answering from a script. A minimal peer, to move onto the
scripted-peer base once that exists.

Wire format, one frame per datagram: a request is ``b"Q"``, the port, the
command code and its payload; an answer ``b"A"``, the port, the code and the
payload, sent to the request's sender; unasked, a master sends events,
``b"E"``, the port and the event code.

``answer(port, code, payload)`` and ``event(port, code)`` make frames.

``ToyFamilyMaster(host)`` listens on a free port of ``host`` (``address``
is the pair it got); ``other`` is a second socket on the same host, another
master. ``script`` is called with each request and answers a list of
``(frame, sender)``: each frame is sent to the request's sender from this
master (sender None) or from ``other`` ("other"). No script: no answer.

Kept: ``requests``, the octets of each request; ``wait_requests(count)``
waits (up to 5 s) until ``count`` requests have come and answers the list.
"""

import select
import socket
import threading


def answer(port, code, payload=b""):
    return bytes([ord("A"), port, code]) + bytes(payload)


def event(port, code):
    return bytes([ord("E"), port, code])


class ToyFamilyMaster:
    def __init__(self, host="127.0.0.1"):
        self.script = None
        self.requests = []
        self._got = threading.Condition()
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((host, 0))
        self.address = self._sock.getsockname()
        self._other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._other.bind((host, 0))
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._sock], [], [], 0.05)
            if not ready:
                continue
            data, sender = self._sock.recvfrom(2048)
            with self._got:
                self.requests.append(data)
                self._got.notify_all()
            for frame, via in (self.script(data) if self.script else []):
                (self._other if via == "other" else self._sock).sendto(frame, sender)

    def wait_requests(self, count):
        with self._got:
            self._got.wait_for(lambda: len(self.requests) >= count, 5.0)
            return list(self.requests)

    def close(self):
        self._stop.set()
        self._thread.join(2.0)
        self._sock.close()
        self._other.close()
