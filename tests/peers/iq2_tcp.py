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
  the IQI error 0x1501;
- 0x11 write master parameter: the value kept in ``params`` and in
  ``writes`` as (number, value); an empty payload;
- 0x22 status: the status octet ``status`` and ``pdIn``;
- 0x13 power: the octet kept in ``power``; an empty payload;
- 0x7F on the service channel: an empty payload.

A telegram whose check code is wrong is kept in ``bad`` and answered with
the IQI error 0x1203. ``parsed`` keeps (channel, command, data) of each good
telegram.

``Iq2TcpMaster(host, port, **settings)``, a ``peers.scripted.TcpPeer``,
carries the model (``model``); its requests are cut by their length octet,
the script key is the command octet, and unscripted requests get the
model's answer.
"""

from peers.scripted import TcpPeer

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


class Iq2MasterModel:
    """The master behind a carrier (see the module text)."""

    def __init__(self, serial=b"A1B2", stack=b"\x01\x07", status=0x00, pdIn=b""):
        self.params = {5: serial, 16: stack}
        self.status = status
        self.pdIn = pdIn
        self.power = None
        self.writes = []
        self.parsed = []
        self.bad = []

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
        return [reply(cmd, bytes([self.status]) + self.pdIn)]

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

    def __init__(self, host="127.0.0.2", port=10001, **settings):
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
