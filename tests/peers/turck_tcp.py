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

The ISDU channel 09 00 3C (at port 0): a written request (08, port + 1,
FE 4A, 03 read or 02 write, index big-endian, subindex, data) is answered
by the reads that follow: ``busy`` empty answers first, then the answer
(08, port + 1, FE 4A, 00, index, subindex, data; an error answer 08, port
+ 1, FE 4A, 01, index, subindex, 00 00, code when ``params`` lacks the
parameter), then empty answers again. ``params`` maps (0-based port,
index, subindex) to the parameter's octets; a write stores there.
``isdu_answer`` (octets), when set, is the answer to every request;
``isdu_next`` (a list of octets) gives the answers to the next requests,
one each.

``keep`` names the objects whose writes the master takes on: a write of
such an object at a port replaces what that port's object reads. A master
as the driver meets it: ``TurckTcpMaster(objects=master_objects(ports))``.

Kept: ``requests``, (connection number, request octets) of each request;
``parsed``, (index, object, port, data) of each request with a good CRC;
``bad``, the requests whose CRC is wrong; ``writes``, (object, port, data)
of each write; ``played``, the number of requests whose replies are all
written, and ``wait_played(n)`` waits for n.
"""

import struct
import threading

from peers.scripted import HANG_LIMIT, TcpPeer

# The TCP port a Turck master listens on.
PORT = 58554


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

    def __init__(self, host="127.0.0.2", port=0, objects=None, direct=None, keep=()):
        self.params = {}
        self.busy = 0
        self.isdu_answer = None
        self.isdu_next = []
        self._isdu = None        # (answer, empty reads left) of the pending request
        self.objects = dict(objects or {})
        self.direct = dict(direct or {})
        self.keep = set(keep)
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
                if obj in self.keep:
                    self.objects[(obj, port)] = data
                if obj == ISDU:
                    self._isdu = [self._isdu_reply(data), self.busy]
                payload = self.written.get(obj, b"")
            elif obj == ISDU and (obj, port) not in self.objects:
                payload = self._isdu_poll()
            else:
                payload = self.objects.get((obj, port), b"")
        else:
            self.parsed.append((index, b"", 0, b""))
            payload = self.direct.get(index, b"")
        return [answer_frame(index, command, payload)]

    def _isdu_reply(self, request):
        if self.isdu_next:
            return self.isdu_next.pop(0)
        if self.isdu_answer is not None:
            return self.isdu_answer
        port, code, head = request[1] - 1, request[4], request[5:8]
        key = (port, struct.unpack(">H", request[5:7])[0], request[7])
        if code == 0x02:
            self.params[key] = request[8:]
            return bytes([0x08, port + 1, 0xFE, 0x4A, 0x00]) + head
        if key not in self.params:
            return bytes([0x08, port + 1, 0xFE, 0x4A, 0x01]) + head + bytes.fromhex("00 00 80 11")
        return bytes([0x08, port + 1, 0xFE, 0x4A, 0x00]) + head + self.params[key]

    def _isdu_poll(self):
        if self._isdu is None:
            return b""
        if self._isdu[1] > 0:
            self._isdu[1] -= 1
            return b""
        answer, self._isdu = self._isdu[0], None
        return answer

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

    def wait_played(self, n, timeout=HANG_LIMIT):
        with self._done:
            return self._done.wait_for(lambda: self.played >= n, timeout)


PORT_CONFIG = bytes.fromhex("39 10 44")
ISDU = bytes.fromhex("09 00 3C")
INPUTS = bytes.fromhex("37 10 44")
OUTPUTS = bytes.fromhex("38 10 44")
IDENT = bytes.fromhex("0E 00 3C")
MAC = bytes.fromhex("00 07 46 0A 1B 2C")


def port_block(b0=0x34, b2=0x00, vid=0, did=0):
    """One 16-octet port block: octet 0 (mode, inspection, data storage,
    quick start-up), octet 2, the vendor ID (8-9) and the device ID (10-12),
    little-endian."""
    block = bytearray(16)
    block[0], block[2] = b0, b2
    block[8:10] = vid.to_bytes(2, "little")
    block[10:13] = did.to_bytes(3, "little")
    return bytes(block)


def port_config(blocks, head=bytes(6)):
    """The port-configuration object: 6 header octets and a block a port."""
    return bytes(head) + b"".join(blocks)


def ident_record(vid=0, did=0, name="", cycle=0):
    """The identification record of a port (object 0E 00 3C): vendor ID in
    octets 0-1 and device ID in 3-5 (big-endian), the name in 8-23 (zero
    padded), the cycle-time octet at 27; 32 octets."""
    r = bytearray(32)
    r[0:2] = vid.to_bytes(2, "big")
    r[3:6] = did.to_bytes(3, "big")
    n = name.encode("utf-8")[:16]
    r[8:8 + len(n)] = n
    r[27] = cycle
    return bytes(r)


# The device the fakes plug into a port: its identification record (vendor
# ID 0x13A, device ID 5, "sensor", cycle time octet 0x17) and its Direct
# Parameter page 1 (ISDU supported, revision 1.1, the same IDs), which its
# driver reads to connect.
SENSOR_IDENT = ident_record(0x13A, 5, "sensor", 0x17)
SENSOR_PAGE1 = bytes.fromhex("00 17 17 00 11 81 81 01 3A 00 00 05 00 00 00 00")

CLOCK = bytes.fromhex("05 00 1C")
HISTORY = bytes.fromhex("18 00 3C")
STATISTICS = bytes.fromhex("0D 00 3C")
DIAGNOSIS = bytes.fromhex("13 00 3C")


def history(records, first=0, count=None):
    """The event history (object 18 00 3C): first position and count (2
    octets each, little-endian; count: every record unless given), then a
    record of 8 octets each: time stamp (4, little-endian), port octet
    (port + 1), qualifier, code (2, big-endian). ``records`` holds
    (time stamp, 0-based port, qualifier, code) in ring positions."""
    out = struct.pack("<HH", first, len(records) if count is None else count)
    for stamp, port, qualifier, code in records:
        out += struct.pack("<IBB", stamp, port + 1, qualifier) + struct.pack(">H", code)
    return out


def statistics(counters=(), data_link=4, data_storage=0):
    """A port statistics object (0D 00 3C) of 72 octets: the counters at
    0, 4, ... 20 and 32, ... 48 (little-endian), the states at 64 and 68."""
    out = bytearray(72)
    for offset, value in zip((0, 4, 8, 12, 16, 20, 32, 36, 40, 44, 48), counters):
        out[offset:offset + 4] = struct.pack("<I", value)
    out[64], out[68] = data_link, data_storage
    return bytes(out)


def master_objects(ports=4, blocks=None, idents=None):
    """The objects of a Turck master with ``ports`` ports, no device
    plugged unless ``idents`` (port -> record) says otherwise:
    firmware 1.2.3, boot loader 2.5, product "TBEN-S2-4IOL", product code
    6814024, stack version 7, hardware revision 3, tag name "hall 3", the
    network configuration 192.168.0.10/255.255.255.0 via 192.168.0.1, and
    every port an SIO input unless ``blocks`` are given; the all-ports
    input and output objects (37/38 10 44) zero, each port's process data
    (07/08 00 3C) one status octet and 01 02; the master clock 0 and an
    empty event history; each port's statistics (data link operate) and a
    diagnosis without flags."""
    h = bytes.fromhex
    objects = {
        (h("01 00 42"), 0): h("01 02 03"),
        (h("02 00 1C"), 0): h("02 05"),
        (h("03 00 06"), 0): b"TBEN-S2-4IOL" + bytes(20),
        (h("16 00 42"), 0): (6814024).to_bytes(4, "little"),
        (h("1E 00 42"), 0): (7).to_bytes(2, "little"),
        (h("25 00 42"), 0): (3).to_bytes(2, "little"),
        (h("01 00 2D"), 0): b"hall 3" + bytes(10),
        (h("10 00 0F"), 0): h("01 00"),
        (h("18 00 0F"), 0): h("C0 A8 00 0A FF FF FF 00 C0 A8 00 01"),
        (PORT_CONFIG, 0): port_config(blocks or [port_block()] * ports),
    }
    objects[(CLOCK, 0)] = bytes(4)
    objects[(HISTORY, 0)] = history([])
    objects[(INPUTS, 0)] = bytes(4 + 32 * ports)
    objects[(OUTPUTS, 0)] = bytes(2 + 32 * ports)
    for port in range(ports):
        objects[(IDENT, port)] = (idents or {}).get(port, ident_record())
        objects[(h("07 00 3C"), port)] = h("00 01 02")
        objects[(h("08 00 3C"), port)] = h("00 01 02")
        objects[(STATISTICS, port)] = statistics()
        objects[(DIAGNOSIS, port)] = bytes(2)
    return objects
