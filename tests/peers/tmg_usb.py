"""A TMG master on a USB serial line: a pseudo-terminal whose far side the
host opens as its serial port (``path``), answered by a thread of the peer.

Wire format: TMG frames back to back in one byte stream, both ways. A frame
is octets 0-1 the total length of the frame, little-endian, these two
octets included; octet 2 the marker 0x02; octet 3 the command (request) or
confirmation code (answer); octet 4 the port; the payload after it. The
master cuts the host's requests from the stream by their length octets.
Unasked, a master writes event frames (code 0x04: port, then the raw event)
and streamed process data (code 0x20) between its answers.

``TmgUsbMaster()`` answers as ``peers.tmg_udp.TmgUdpMaster`` does, so the
behaviour models of that module (``TmgMasterModel``, ``TmgDsMasterModel``)
drive it as well: ``on(code, *replies)`` scripts the answer to every request
of that command code; each reply is octets (bytes or hexadecimal text: one
frame, or several frames and any other octets), a number (a pause of that
many seconds), or a callable taking the request and returning a list of
such replies. Octets of consecutive replies are written to the line in one
write, so that they arrive together. A request of a code without a script
is not answered; ``ignore`` (a number of requests) leaves that many requests
unanswered before any answer. ``write(octets)`` (``send`` is the same)
writes octets unasked.

Kept: ``requests``, the octets of each request received. ``settle()`` waits
until everything the host has written so far has been read and answered.
"""

import os
import select
import threading
import time
import tty

POLL = 0.02


class TmgUsbMaster:
    def __init__(self):
        self.requests = []
        self.ignore = 0
        self._scripts = {}
        self._fd, self._slave = os.openpty()
        # Raw from the start: nothing the host writes is echoed or edited.
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._stop = threading.Event()
        self._idle = threading.Event()
        self._thread = threading.Thread(target=self._run, name="TmgUsbMaster " + self.path,
                                        daemon=True)
        self._thread.start()

    def on(self, code, *replies):
        self._scripts[code] = list(replies)

    def write(self, data):
        if isinstance(data, str):
            data = bytes.fromhex(data)
        os.write(self._fd, data)

    def send(self, data, to=None):
        self.write(data)

    def settle(self, timeout=2.0):
        """False when the host's requests were not all read and answered
        within ``timeout``."""
        self._idle.clear()
        return self._idle.wait(timeout)

    def close(self):
        """Stop answering and close the terminal; True when the thread ended."""
        self._stop.set()
        self._thread.join(2.0)
        os.close(self._fd)
        os.close(self._slave)
        return not self._thread.is_alive()

    # -- the wire ------------------------------------------------------------
    def _run(self):
        pending = bytearray()
        while not self._stop.is_set():
            ready, _, _ = select.select([self._fd], [], [], POLL)
            if not ready:
                self._idle.set()
                continue
            try:
                pending += os.read(self._fd, 4096)
            except OSError:
                continue
            while len(pending) >= 2:
                size = pending[0] | pending[1] << 8
                if size < 4:
                    pending.clear()  # no frame: start over
                    break
                if len(pending) < size:
                    break
                request = bytes(pending[:size])
                del pending[:size]
                self._answer(request)

    def _answer(self, request):
        self.requests.append(request)
        if self.ignore:
            self.ignore -= 1
            return
        if request[3] in self._scripts:
            out = bytearray()
            self._reply(request, self._scripts[request[3]], out)
            if out:
                os.write(self._fd, bytes(out))

    def _reply(self, request, replies, out):
        for r in replies:
            if self._stop.is_set():
                return
            if callable(r):
                self._reply(request, r(request), out)
            elif isinstance(r, (int, float)):
                if out:
                    os.write(self._fd, bytes(out))
                    out.clear()
                time.sleep(r)
            else:
                out += bytes.fromhex(r) if isinstance(r, str) else r
