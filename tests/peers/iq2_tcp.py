"""An IQ2 master speaking IQI telegrams, and its TCP carrier (the master
listens on port 10001).

Wire format (octets):

  telegram  length (the octets that follow: data + 2), channel | check,
            command, data
  reply     length, channel | check, command | 0x80, payload
  error     length, 0x00 | check, error code (2, high first)
  ISDU err  length, 0x00 | check, any octet, 0x56, direction (1 read),
            index (2), subindex, ISDU error code (2)

Channels: 0x40 commands, 0xC0 service mode (command 0x7F). The check code
(six bits) compresses the XOR of the seed 0x52, the channel bits of octet 1
and every octet from octet 2 on: with c7..c0 the bits of that XOR, bit 5 =
c7^c5^c3^c1, bit 4 = c6^c4^c2^c0, bits 3..0 = c7^c6, c5^c4, c3^c2, c1^c0.

``Iq2MasterModel`` answers:

- 0x12 read master parameter: ``params[number]``; an unknown number answers
  the IQI error 0x1501. Beside the serial number (5) and the stack version
  (16) the master holds the configuration of its port from the start
  (``PORT_CONFIGURATION``: revision 24, inspection level 25, vendor and
  device ID 26 and 27, the data-storage flags 60 to 62), as the driver
  writes it by default;
- 0x11 write master parameter: the value kept in ``params`` and in
  ``writes`` as (number, value); an empty payload;
- 0x22 status: the status octet ``status`` (``state`` in bits 2-0, the
  on-request bit 0x40 set while an ISDU transfer runs, ``flags`` the other
  bits) and ``pdIn``;
- 0x13 power: the octet kept in ``power``; an empty payload;
- 0x21 port mode: the mode octet kept in ``modes``; the state becomes the
  mode's (0 inactive, 1 SIO out, 2 SIO in, 4 preoperate; 5 operate reads
  as state 3), unless ``stuck``;
- 0x26 / 0x24 ISDU read / write request (index high first, subindex,
  write data), kept in ``isdu`` as (kind, index, subindex, data), answered
  with an empty payload; the transfer then runs for ``busyPolls`` status
  reads (``busyForever``: it never ends); 0x27 / 0x25 fetch its result
  record: 00 and the value, or the IO-Link error of ``errors[index]``
  (80 11 for an object the device does not have, or while the port runs no
  IO-Link: state 3, 4 or 5); ``result`` (when set) replaces every record.
  The device: ``objects`` {(index, subindex): octets}, page 1 at index 0
  and identification texts at 16, 18, 21; a write keeps its data there;
- 0x28 event: the first of ``events`` (raw event octets), taken off;
  while ``events`` is not empty the status octet has its event bit 0x20;
- 0x23 process data out: kept in ``pdOut``; the status octet then has its
  bit 0x80 for ``pdOutPolls`` status reads (``pdOutForever``: always);
- 0x7F on the service channel: an empty payload.

A telegram whose check code is wrong is kept in ``bad`` and answered with
the IQI error 0x1203. ``parsed`` keeps (channel, command, data) of each good
telegram.

``Iq2TcpMaster(host, port, **settings)``, a ``peers.scripted.TcpPeer``,
carries the model (``model``); its requests are cut by their length octet,
the script key is the command octet, and unscripted requests get the
model's answer.

``Iq2Discovery(host, port)``, a ``peers.scripted.UdpPeer``, answers the
discovery request 00 01 00 F6 with ``answer(mac)``: 30 octets, the MAC
address in octets 24 to 29.
"""

from peers.scripted import TcpPeer, UdpPeer
from peers.tmg_udp import page1

# The TCP port an IQ2 master listens on, and the UDP port its discovery
# answers at.
PORT = 10001
DISCOVERY_PORT = 30718
COMMAND = 0x40
SERVICE = 0xC0
ERROR = 0x00


def bit(c, n):
    return (c >> n) & 1


def check(data):
    """The six-bit check code of a telegram or reply (length octet first)."""
    c = 0x52 ^ (data[1] & 0xC0)
    for b in data[2:]:
        c ^= b
    bits = [
        bit(c, 1) ^ bit(c, 0),
        bit(c, 3) ^ bit(c, 2),
        bit(c, 5) ^ bit(c, 4),
        bit(c, 7) ^ bit(c, 6),
        bit(c, 6) ^ bit(c, 4) ^ bit(c, 2) ^ bit(c, 0),
        bit(c, 7) ^ bit(c, 5) ^ bit(c, 3) ^ bit(c, 1),
    ]
    return sum(b << i for i, b in enumerate(bits))


def sealed(body):
    """``body`` (channel bits in octet 1, without the length octet) with
    the length octet in front and the check code in octet 1."""
    frame = bytearray([len(body)]) + bytearray(body)
    frame[1] = (frame[1] & 0xC0) | check(frame)
    return bytes(frame)


def telegram(cmd, data=b"", channel=COMMAND):
    return sealed(bytes([channel, cmd]) + bytes(data))


def reply(cmd, payload=b"", channel=COMMAND):
    return sealed(bytes([channel, cmd | 0x80]) + bytes(payload))


def error_reply(code):
    return sealed(bytes([ERROR, code >> 8, code & 0xFF]))


def isdu_error_reply(read, index, subindex, code, octet2=0x17):
    return sealed(bytes([ERROR, octet2, 0x56, 1 if read else 2, index >> 8, index & 0xFF,
                         subindex, code >> 8, code & 0xFF]))


# The port configuration a master holds before anything was written to it:
# IO-Link 1.1, no inspection, vendor and device ID 0, data storage off.
PORT_CONFIGURATION = {24: b"\x11", 25: b"\x00", 26: b"\x00\x00", 27: b"\x00\x00\x00",
                      60: b"\x01", 61: b"\x00", 62: b"\x00"}

# The state a port mode octet of command 0x21 leads to.
MODE_STATE = {0: 0, 1: 1, 2: 2, 4: 4, 5: 3}
IO_LINK_STATES = (3, 4, 5)


class Iq2MasterModel:
    """The master behind a carrier (see the module text)."""

    def __init__(self, serial=b"A1B2", stack=b"\x01\x07", status=0x00, pdIn=b"",
                 vendorId=0x0310, deviceId=0x020304, vendorName=b"IQ2 Fake Vendor",
                 productName=b"Fake Sensor", serialNumber=b"SN-0001"):
        self.params = {5: serial, 16: stack, **PORT_CONFIGURATION}
        self.status = status
        self.pdIn = pdIn
        self.power = None
        self.writes = []
        self.parsed = []
        self.bad = []
        self.modes = []
        self.stuck = False
        self.objects = {(0, 0): page1(vendorId, deviceId), (16, 0): vendorName,
                        (18, 0): productName, (21, 0): serialNumber}
        self.errors = {}
        self.isdu = []
        self.busyPolls = 1
        self.busyForever = False
        self.result = None
        self._busy = 0
        self._record = None
        self.events = []
        self.pdOut = []
        self.pdOutPolls = 1
        self.pdOutForever = False
        self._pending = 0

    @property
    def status(self):
        return (self.flags | self.state | (0x40 if self._busy or self.busyForever else 0)
                | (0x20 if self.events else 0)
                | (0x80 if self._pending or self.pdOutForever else 0))

    @status.setter
    def status(self, octet):
        self.state, self.flags = octet & 0x07, octet & 0xF8

    def answer(self, request):
        """The replies to one telegram."""
        if check(request) != request[1] & 0x3F:
            self.bad.append(request)
            return [error_reply(0x1203)]
        channel, cmd, data = request[1] & 0xC0, request[2], bytes(request[3:])
        self.parsed.append((channel, cmd, data))
        if channel == SERVICE:
            return [reply(cmd, b"", SERVICE)]
        handler = getattr(self, "cmd_%02x" % cmd, None)
        if handler is None:
            return [error_reply(0x1204)]
        return handler(cmd, data)

    def cmd_12(self, cmd, data):
        if data[0] not in self.params:
            return [error_reply(0x1501)]
        return [reply(cmd, self.params[data[0]])]

    def cmd_11(self, cmd, data):
        self.params[data[0]] = data[1:]
        self.writes.append((data[0], data[1:]))
        return [reply(cmd)]

    def cmd_22(self, cmd, data):
        octet = self.status
        if self._busy:
            self._busy -= 1
        if self._pending:
            self._pending -= 1
        return [reply(cmd, bytes([octet]) + self.pdIn)]

    def cmd_23(self, cmd, data):
        self.pdOut.append(data)
        self._pending = self.pdOutPolls
        return [reply(cmd)]

    def cmd_28(self, cmd, data):
        return [reply(cmd, self.events.pop(0) if self.events else b"")]

    def cmd_21(self, cmd, data):
        self.modes.append(data[0])
        if not self.stuck:
            self.state = MODE_STATE.get(data[0], self.state)
        return [reply(cmd)]

    def _isdu(self, kind, data):
        index, subindex, value = (data[0] << 8) | data[1], data[2], data[3:]
        self.isdu.append((kind, index, subindex, value))
        if self.state not in IO_LINK_STATES:
            record = b"\x80\x11"
        elif index in self.errors:
            record = self.errors[index].to_bytes(2, "big")
        elif kind == "write":
            self.objects[(index, subindex)] = value
            record = b"\x00"
        elif (index, subindex) in self.objects:
            record = b"\x00" + self.objects[(index, subindex)]
        else:
            record = b"\x80\x11"
        self._record = record
        self._busy = self.busyPolls

    def cmd_26(self, cmd, data):
        self._isdu("read", data)
        return [reply(cmd)]

    def cmd_24(self, cmd, data):
        self._isdu("write", data)
        return [reply(cmd)]

    def cmd_27(self, cmd, data):
        return [reply(cmd, self.result if self.result is not None else self._record)]

    cmd_25 = cmd_27

    def cmd_13(self, cmd, data):
        self.power = data[0]
        return [reply(cmd)]


def cut_telegram(pending):
    """The next telegram from the front of ``pending`` (a bytearray), None
    while none is whole."""
    if not pending or len(pending) < pending[0] + 1:
        return None
    size = pending[0] + 1
    request = bytes(pending[:size])
    del pending[:size]
    return request


class Iq2TcpMaster(TcpPeer):
    name = "iq2 tcp master"

    def __init__(self, host="127.0.0.2", port=PORT, **settings):
        self.model = Iq2MasterModel(**settings)
        super().__init__(host, port)
        self.unscripted = [self.model.answer]

    def cut(self, pending):
        return cut_telegram(pending)

    def key(self, request):
        return request[2] if len(request) > 2 else None

    def sent(self):
        """The octets of every telegram received, in order."""
        return [r for _, r in self.requests]


def discovery_answer(mac):
    """A discovery answer: 24 octets, the six of ``mac``, nothing after."""
    return bytes(range(24)) + bytes(mac)


class Iq2Discovery(UdpPeer):
    name = "iq2 discovery"

    def __init__(self, host="127.0.0.2", port=0, mac=bytes.fromhex("001A2B3C4D5E")):
        super().__init__(host, port)
        self.on(bytes.fromhex("000100F6"), discovery_answer(mac))

    def key(self, request):
        return request
