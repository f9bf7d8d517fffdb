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
- ``"reset"``: reset the connection (RST) without an answer;
- ``("late", seconds)``: answer it after that delay; ``lateSent`` is set
  once it is out.

Kept: ``requests``, ``(connection number, request bytes)`` of each request;
``connections``, the number of connections accepted; ``activated``, the
masks of the activate commands. ``refuse()`` stops listening, so that new
connections are refused; ``close()`` ends everything.
"""

import socket
import struct
import threading

POLL = 0.05  # how often the threads look whether to end


class ToyTcpMaster:
    def __init__(self, host="127.0.0.2", info=("Toy", "TM-4", "SN-1"), ports=4, script=(),
                 default="answer", port=0):
        self.host = host
        self.info = info
        self.ports = ports
        self.script = list(script)
        self.default = default
        self.requests = []
        self.connections = 0
        self.activated = []
        self.lateSent = threading.Event()
        self._stop = threading.Event()
        self._refusing = threading.Event()
        self._threads = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(8)
        self._listener.settimeout(POLL)
        self.port = self._listener.getsockname()[1]
        self._acceptor = self._start(self._accept)

    def _start(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()
        return t

    def _accept(self):
        while not self._stop.is_set() and not self._refusing.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(POLL)
            self.connections += 1
            self._start(self._serve, conn, self.connections)

    def _recv(self, conn):
        """The next bytes of the connection; None once it has ended."""
        while not self._stop.is_set():
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return None
            return data or None
        return None

    def _serve(self, conn, number):
        with conn:
            while True:
                frame = self._recv(conn)
                if frame is None:
                    return
                if frame[0] == 0x05:
                    while len(frame) < 5 or len(frame) < 5 + struct.unpack(">I", frame[1:5])[0]:
                        more = self._recv(conn)
                        if more is None:
                            return
                        frame += more
                self.requests.append((number, frame))
                action = self.script.pop(0) if self.script else self.default
                if action == "silent":
                    continue
                if action == "close":
                    return
                if action == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                late = isinstance(action, tuple) and action[0] == "late"
                if late and self._stop.wait(action[1]):
                    return
                try:
                    conn.sendall(self._answer(frame))
                except OSError:
                    return
                if late:
                    self.lateSent.set()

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

    def refuse(self):
        """Stop listening: new connections are refused."""
        self._refusing.set()
        self._acceptor.join(2.0)
        self._listener.close()

    def close(self):
        self._stop.set()
        self._listener.close()
        for t in self._threads:
            t.join(2.0)
