"""A Turck master's object access over TCP (the master listens on port 58554).

Wire format (little-endian numbers; the CRC is CRC-16 with the reflected
polynomial 0x8408, initial value 0xFFFF and no final XOR, over every octet
before it, sent low octet first):

  request with object   AA, index, 09, length (2), object (3), 00, port, 00,
                        data length (2; 1 without data), data, CRC (2);
                        length = the octets from offset 5 up to the CRC
  request without       AA, index, 01, 00 00, CRC (2)
  answer                AA, the request's index, its command | 0x40,
                        payload length L (2), payload (L), CRC (2)

Index 71 reads the object (the answer carries its content), 72 writes it
(the answer carries ``written[object]``, empty unless set); a request
without object asks for the item of that index (``direct[index]``).

``TurckTcpMaster(host, port, objects, direct)`` listens on ``host`` at
``port`` (0: one the system chooses; ``port`` holds it). ``objects`` maps
(object octets, port) to the content read. What it does with each request
is the next entry of ``script``, else an answer:

- ``"answer"``: the answer;
- ``("pieces", n)``: the answer in n pieces, each sent by itself;
- ``("raw", octets)``: these octets instead of the answer;
- ``"silent"``: nothing (the connection stays open);
- ``("late", event)``: the answer once ``event`` is set.

Kept: ``requests``, (index, object, port, data) of each request with a good
CRC; ``bad``, the raw octets of requests whose CRC is wrong; ``writes``,
(object, port, data) of each write; ``sent``, the number of requests
dealt with (their answer, if any, all sent). ``wait_requests(n)`` waits
until n requests have come, ``wait_sent(n)`` until n are dealt with. ``close()`` ends everything.
"""

import socket
import struct
import threading

POLL = 0.05


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def answer_frame(index, command, payload):
    head = bytes([0xAA, index, command | 0x40]) + struct.pack("<H", len(payload)) + payload
    return head + struct.pack("<H", crc16(head))


class TurckTcpMaster:
    def __init__(self, host="127.0.0.2", port=0, objects=None, direct=None, script=()):
        self.objects = dict(objects or {})
        self.direct = dict(direct or {})
        self.written = {}
        self.script = list(script)
        self.requests = []
        self.bad = []
        self.writes = []
        self.sent = 0
        self._arrived = threading.Condition()
        self._stop = threading.Event()
        self._threads = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(4)
        self._listener.settimeout(POLL)
        self.host = host
        self.port = self._listener.getsockname()[1]
        self._start(self._accept)

    def _start(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(POLL)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._start(self._serve, conn)

    def _read(self, conn, held, n):
        """held extended to at least n octets; False once the connection ends."""
        while len(held) < n:
            if self._stop.is_set():
                return False
            try:
                more = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return False
            if not more:
                return False
            held += more
        return True

    def _serve(self, conn):
        held = bytearray()
        with conn:
            while True:
                if not self._read(conn, held, 5):
                    return
                size = 5 + struct.unpack("<H", held[3:5])[0] + 2
                if not self._read(conn, held, size):
                    return
                frame, held = bytes(held[:size]), held[size:]
                if crc16(frame[:-2]) != struct.unpack("<H", frame[-2:])[0]:
                    self.bad.append(frame)
                    continue
                answer = self._answer(frame)
                with self._arrived:
                    self._arrived.notify_all()
                done = self._send(conn, answer)
                with self._arrived:
                    self.sent += 1
                    self._arrived.notify_all()
                if not done:
                    return

    def _answer(self, frame):
        index, command = frame[1], frame[2]
        if command == 0x09:
            obj, port = frame[5:8], frame[9]
            dlen = struct.unpack("<H", frame[11:13])[0]
            data = frame[13:13 + dlen] if len(frame) > 15 else b""
            self.requests.append((index, obj, port, data))
            if index == 72:
                self.writes.append((obj, port, data))
                payload = self.written.get(obj, b"")
            else:
                payload = self.objects.get((obj, port), b"")
        else:
            self.requests.append((index, b"", 0, b""))
            payload = self.direct.get(index, b"")
        return answer_frame(index, command, payload)

    def _send(self, conn, answer):
        action = self.script.pop(0) if self.script else "answer"
        try:
            if action == "silent":
                return True
            if isinstance(action, tuple) and action[0] == "raw":
                conn.sendall(action[1])
            elif isinstance(action, tuple) and action[0] == "pieces":
                step = -(-len(answer) // action[1])
                for i in range(0, len(answer), step):
                    conn.sendall(answer[i:i + step])
                    self._stop.wait(0.02)   # each piece a segment of its own
            elif isinstance(action, tuple) and action[0] == "late":
                while not action[1].wait(POLL):
                    if self._stop.is_set():
                        return False
                conn.sendall(answer)
            else:
                conn.sendall(answer)
        except OSError:
            return False
        return True

    def wait_requests(self, n, timeout=5.0):
        with self._arrived:
            return self._arrived.wait_for(lambda: len(self.requests) + len(self.bad) >= n,
                                          timeout)

    def wait_sent(self, n, timeout=5.0):
        with self._arrived:
            return self._arrived.wait_for(lambda: self.sent >= n, timeout)

    def close(self):
        self._stop.set()
        self._listener.close()
        for t in self._threads:
            t.join(2.0)
