"""A USB serial master of the test vendor on a pseudo-terminal: the host
opens ``path`` as its serial port, a thread of the peer answers on the other
side.

The test vendor's frames, both ways::

    0x7E | command | length | payload (length bytes) | check

``check`` is the sum of the command, length and payload bytes modulo 256. The
master answers every request with one frame whose command is the request's
with bit 7 set, and an unknown command with command 0xFF and no payload.

- 0x01 identify, no payload. Answer: vendor ID (2 bytes, big-endian), device
  ID (3 bytes, big-endian), then vendor name, product name, product code and
  firmware version, each ASCII text ended by a 0 byte. A master that does not
  know its identity answers with no payload.
- 0x02 ports. Answer: the number of ports (1 byte).
- 0x03 modes. Answer: the pin 4 mode number of each port, 1 byte per port.
- 0x04 activate, payload 1 byte per port (1 activate, 0 leave). Answer: no
  payload.
- 0x05 events. Answer: the pending events, 4 bytes each: port, event code (2
  bytes, big-endian), mode (1 single shot, 2 disappeared, 3 appeared); no
  payload when none is pending. Answered events are no longer pending.
"""

import os
import select
import threading
import tty

START = 0x7E

IDENTITY = {"vendorId": 0x0123, "deviceId": 0x045678, "vendor": "Test Vendor",
            "product": "Test USB Master", "code": "TUM-1", "firmware": "1.2"}


class FakeUsbMaster:
    """A test-vendor master on a fresh pseudo-terminal.

    - ``identity``: what it answers to identify (keys as ``IDENTITY``); None:
      it does not know itself (an answer with no payload).
    - ``identify``: how it treats identify requests: "answer", "silent"
      (never answers) or "garbled" (answers with a wrong check byte).
    - ``ports``, ``modes``: its number of ports and their pin 4 mode numbers.
    - ``events``: pending events, (port, code, mode) each; the test appends.
    - ``requests``: (command, payload) of every frame received, in order;
      ``activated``: the activation payloads received.
    """

    def __init__(self, identity=IDENTITY, identify="answer", ports=4, modes=None):
        self.identity = identity
        self.identify = identify
        self.ports = ports
        self.modes = list(modes) if modes is not None else [8] * ports
        self.events = []
        self.requests = []
        self.activated = []
        self._fd, self._slave = os.openpty()
        # Raw from the start: nothing the host writes is echoed or edited.
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._stop = threading.Event()
        self._idle = threading.Event()
        self._thread = threading.Thread(target=self._run, name="FakeUsbMaster " + self.path,
                                        daemon=True)
        self._thread.start()

    def close(self):
        """Stop answering and close the terminal; True when the thread ended."""
        self._stop.set()
        self._thread.join(2.0)
        os.close(self._fd)
        os.close(self._slave)
        return not self._thread.is_alive()

    def settle(self, timeout=2.0):
        """Wait until everything the host has written so far has been read and
        answered; False when that took longer than ``timeout``."""
        self._idle.clear()
        return self._idle.wait(timeout)

    def commands(self):
        """The commands received, in order, once all written is read."""
        assert self.settle()
        return [command for command, _ in self.requests]

    # -- the wire ------------------------------------------------------------
    def _run(self):
        pending = bytearray()
        while not self._stop.is_set():
            ready, _, _ = select.select([self._fd], [], [], 0.02)
            if not ready:
                self._idle.set()
                continue
            try:
                pending += os.read(self._fd, 256)
            except OSError:
                continue
            while True:
                request = self._take_frame(pending)
                if request is None:
                    break
                self._answer(*request)

    @staticmethod
    def _take_frame(pending):
        """The first whole frame in ``pending`` as (command, payload), removed
        from it with anything before it; None while none is complete. A frame
        with a wrong check byte is dropped."""
        while True:
            start = pending.find(START)
            if start < 0:
                pending.clear()
                return None
            del pending[:start]
            if len(pending) < 3 or len(pending) < 4 + pending[2]:
                return None
            command, length = pending[1], pending[2]
            payload = bytes(pending[3:3 + length])
            check = pending[3 + length]
            del pending[:4 + length]
            if (command + length + sum(payload)) & 0xFF == check:
                return command, payload

    def _send(self, command, payload=b"", check_offset=0):
        body = bytes([command, len(payload)]) + payload
        os.write(self._fd, bytes([START]) + body + bytes([(sum(body) + check_offset) & 0xFF]))

    def _answer(self, command, payload):
        self.requests.append((command, payload))
        reply = command | 0x80
        if command == 0x01:
            if self.identify == "silent":
                return
            self._send(reply, self._identity_payload(),
                       check_offset=1 if self.identify == "garbled" else 0)
        elif command == 0x02:
            self._send(reply, bytes([self.ports]))
        elif command == 0x03:
            self._send(reply, bytes(self.modes))
        elif command == 0x04:
            self.activated.append(payload)
            self._send(reply)
        elif command == 0x05:
            events, self.events = self.events, []
            self._send(reply, b"".join(bytes([port, code >> 8, code & 0xFF, mode])
                                       for port, code, mode in events))
        else:
            self._send(0xFF)

    def _identity_payload(self):
        i = self.identity
        if i is None:
            return b""
        texts = (i["vendor"], i["product"], i["code"], i["firmware"])
        return (i["vendorId"].to_bytes(2, "big") + i["deviceId"].to_bytes(3, "big")
                + b"".join(t.encode("ascii") + b"\0" for t in texts))
