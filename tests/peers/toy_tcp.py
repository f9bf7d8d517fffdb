"""A master of the "Toy" vendor on TCP.

Wire format: a request is one command byte and its payload; the answer is
the command byte with bit 7 set, then the answer payload.

| command | request payload | answer payload |
|---|---|---|
| 0x01 identify | none | "vendor;product;serial" in UTF-8 (empty when ``info`` is None) |
| 0x02 ports | none | one byte: the number of ports |
| 0x03 activate | one byte: mask of the ports | none |
| 0x04 echo | any bytes | the same bytes |
| 0x05 count | 4-byte big-endian length n, then n bytes | 4-byte big-endian count of the bytes received |

``ToyTcpMaster(host, info, ports, script, default, port)`` listens on
``host`` at ``port`` (0: one the system chooses; ``port`` holds it). What it does with each request is the
next entry of ``script``, else ``default``:

- ``"answer"``: answer it;
- ``"silent"``: never answer it (the connection stays open);
- ``"close"``: close the connection without an answer;
- ``"reset"``: reset the connection (RST) without an answer.

An answer that comes late is ``misbehave(LATE, release)`` of every peer.

A ``peers.scripted.TcpPeer``. Kept: ``requests``, ``(connection number,
request bytes)`` of each request; ``connections``, the number of connections
accepted; ``activated``, the masks of the activate commands. ``refuse()``
stops listening, so that new connections are refused; ``close()`` ends
everything.
"""

import struct

from peers.scripted import CLOSE, RESET, TcpPeer


class ToyTcpMaster(TcpPeer):
    name = "toy tcp master"

    def __init__(self, host="127.0.0.2", info=("Toy", "TM-4", "SN-1"), ports=4, script=(),
                 default="answer", port=0):
        super().__init__(host, port)
        self.info = info
        self.ports = ports
        self.script = list(script)
        self.activated = []
        self.default = default
        self.unscripted = [self._act]

    def cut(self, pending):
        """A request is what one reading brought, the count command (0x05)
        once its length and bytes are all there."""
        if pending[:1] == b"\x05" and (len(pending) < 5 or
                                   len(pending) < 5 + struct.unpack(">I", pending[1:5])[0]):
            return None
        return super().cut(pending)

    def _act(self, frame):
        action = self.script.pop(0) if self.script else self.default
        if action == "silent":
            return []
        if action in ("close", "reset"):
            return [CLOSE if action == "close" else RESET]
        return [self._answer(frame)]

    def _answer(self, frame):
        command, payload = frame[0], frame[1:]
        if command == 0x01:
            body = b"" if self.info is None else ";".join(self.info).encode("utf-8")
        elif command == 0x02:
            body = bytes([self.ports])
        elif command == 0x03:
            self.activated.append(payload[0])
            body = b""
        elif command == 0x04:
            body = payload
        elif command == 0x05:
            body = struct.pack(">I", len(payload) - 4)
        else:
            body = b"?"
        return bytes([command | 0x80]) + body
