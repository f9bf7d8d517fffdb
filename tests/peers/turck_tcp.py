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

``TurckTcpMaster(host, port, objects, direct)``, a
``peers.scripted.TcpPeer``, listens on ``host`` at ``port`` (0: one the
system chooses; ``port`` holds it). ``objects`` maps (object octets, port)
to the content read. A request is answered as above unless a script says
otherwise: its key is the object (empty for a request without one), and
the replies may use ``answer(request)`` (the answer's octets) and
``pieces(n)`` (the answer in n pieces, each written by itself).

Kept: ``requests``, (connection number, request octets) of each request;
``parsed``, (index, object, port, data) of each request with a good CRC;
``bad``, the requests whose CRC is wrong; ``writes``, (object, port, data)
of each write; ``played``, the number of requests whose replies are all
written, and ``wait_played(n)`` waits for n.
"""

import struct
import threading

from peers.scripted import WAIT_LIMIT, TcpPeer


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


class TurckTcpMaster(TcpPeer):
    name = "turck tcp master"

    def __init__(self, host="127.0.0.2", port=0, objects=None, direct=None):
        self.objects = dict(objects or {})
        self.direct = dict(direct or {})
        self.written = {}
        self.parsed = []
        self.bad = []
        self.writes = []
        self.played = 0
        self._done = threading.Condition()
        super().__init__(host, port)
        self.unscripted = [self.answer]

    def cut(self, pending):
        if len(pending) < 5:
            return None
        size = 5 + struct.unpack("<H", pending[3:5])[0] + 2
        if len(pending) < size:
            return None
        request = bytes(pending[:size])
        del pending[:size]
        return request

    def key(self, request):
        return request[5:8] if request[2] == 0x09 else b""

    def answer(self, request):
        """The answer to a request: [its octets]; [] for a bad CRC."""
        if crc16(request[:-2]) != struct.unpack("<H", request[-2:])[0]:
            self.bad.append(request)
            return []
        index, command = request[1], request[2]
        if command == 0x09:
            obj, port = request[5:8], request[9]
            dlen = struct.unpack("<H", request[11:13])[0]
            data = request[13:13 + dlen] if len(request) > 15 else b""
            self.parsed.append((index, obj, port, data))
            if index == 72:
                self.writes.append((obj, port, data))
                payload = self.written.get(obj, b"")
            else:
                payload = self.objects.get((obj, port), b"")
        else:
            self.parsed.append((index, b"", 0, b""))
            payload = self.direct.get(index, b"")
        return [answer_frame(index, command, payload)]

    def pieces(self, n):
        """A reply: the answer in n pieces, a short pause after each, so that
        each goes out as a segment of its own."""
        def reply(request):
            octets = self.answer(request)[0]
            step = -(-len(octets) // n)
            out = []
            for i in range(0, len(octets), step):
                out += [octets[i:i + step], 0.02]
            return out
        return reply

    def _play(self, request, replies, out):
        going = super()._play(request, replies, out)
        with self._done:
            self.played += 1
            self._done.notify_all()
        return going

    def wait_played(self, n, timeout=WAIT_LIMIT):
        with self._done:
            return self._done.wait_for(lambda: self.played >= n, timeout)
