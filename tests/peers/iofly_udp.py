"""An ioFly master on UDP at a loopback address, answering from a script.

Wire format (one frame per datagram):

  request   octet 0 command, octet 1 length of the whole frame, then the
            payload. Command 4 (ISDU) carries index (2 octets,
            little-endian), subindex, direction (1 read, 0 write), 00, the
            length of the write data and the data.
  reply     octet 0 the command answered, octet 1 the length of the frame,
            octet 2 status (0 success), octets 3-6 echo (for command 4 the
            index little-endian, the subindex, 00), octet 7 the data length
            n, then n octets of data. A failed ISDU request carries the
            IO-Link ErrorCode and AdditionalCode as its data.
  event     octet 0 5 (short: the payload is the event code, little-endian)
            or 7 (full: instance, type, mode, code little-endian, master
            flag), octets 1-3 00, octet 4 the payload length, the payload.
  sample    octet 0 3, octets 1-3 00, octet 4 the length n, n octets of
            process data in.

The discovery request is the 20 octets FF FE ... ED EC; a master answers the
one-octet datagram "0". Masters listen on one UDP port and answer to the
sender of the request.

``IoFlyUdpMaster(host, port)`` is a ``peers.scripted.UdpPeer`` whose
scripts are chosen by the request's command octet (``DISCOVERY`` for the
discovery request); ``listen(BROADCAST, port)`` takes broadcasts too.

``IoFlyMasterModel(peer, ...)`` makes it behave as an ioFly master:
discovery; command 1 (``page`` octets of Direct Parameter page 1, then
zeros, from the address asked, ``chunk`` at a time); command 4 on ``objects``
``{(index, subindex): octets}`` (a missing object answers status 1 with
80 11; ``errors`` maps an index to the two error octets it answers);
commands 6 (``pdOut`` keeps the data) and 8 (``valid`` keeps the octet);
commands 32 to 36 (serial octets, product name, vendor name, stack
version, firmware); command 48, the stream request, answered with the
samples of ``streaming`` (process data in, one sample datagram each; the
list is emptied) or, without any, the datagram "0". ``samples(to, *pds)``
sends samples unasked to ``to``. Replies carry no data where the master has
none to give (commands 4 write, 6, 8).
"""

from peers.scripted import UdpPeer

# The UDP port an ioFly master listens on.
PORT = 5010
DISCOVERY = bytes(range(0xFF, 0xEB, -1))
NO_CONTENT = b"0"


def reply(cmd, data=b"", status=0, echo=b"\x00\x00\x00\x00"):
    data = bytes(data)
    return bytes([cmd, 8 + len(data), status]) + bytes(echo) + bytes([len(data)]) + data


def isdu_echo(index, subindex):
    return index.to_bytes(2, "little") + bytes([subindex, 0])


def short_event(code, size=2):
    return bytes([5, 0, 0, 0, size]) + code.to_bytes(size, "little")


def full_event(code, instance=4, etype=3, mode=3, master=1):
    return bytes([7, 0, 0, 0, 6, instance, etype, mode]) + code.to_bytes(2, "little") + bytes([master])


def sample(pd, length=None):
    pd = bytes(pd)
    return bytes([3, 0, 0, 0, len(pd) if length is None else length]) + pd


def command_of(request):
    if request == DISCOVERY:
        return "discovery"
    return request[0] if request else None


def host_address(base):
    """Where masters on loopback reach the host's ioFly-IP socket."""
    return ("127.0.0.1", base._udp.getsockname()[1])


class IoFlyUdpMaster(UdpPeer):
    name = "iofly master"

    def key(self, request):
        return command_of(request)

    def commands(self):
        """The command octets of the requests so far ("discovery" for the
        discovery request)."""
        return [command_of(r) for r in self.requests]


def page1(cycle=0x0A):
    """Direct Parameter page 1 of a device: cycle times (octets 1, 2),
    M-sequence capability, revision 1.1, process data in 2 octets and out 1
    octet, vendor ID 0x0310, device ID 0x020304, function ID, reserved."""
    return bytes([0x00, cycle, cycle, 0x01, 0x11, 0x81, 0x80, 0x03, 0x10, 0x02, 0x03, 0x04,
                  0, 0, 0, 0])


class IoFlyMasterModel:
    def __init__(self, peer, serial=b"\x00\x12\xab", product=b"ioFly M1", vendor=b"ri-Zid",
                 stack=b"2.1", firmware=b"1.0.7", page=None, chunk=1, objects=None,
                 errors=None):
        self.peer = peer
        self.serial, self.product, self.vendor = serial, product, vendor
        self.stack, self.firmware = stack, firmware
        self.page = page1() if page is None else page
        self.chunk = chunk
        self.objects = {(0x10, 0): b"ri-Zid Sensors", (0x12, 0): b"IF-100"}
        self.objects.update(objects or {})
        self.errors = dict(errors or {})
        self.pdOut, self.valid = [], []
        self.streaming = []
        texts = {32: lambda: self.serial, 33: lambda: self.product, 34: lambda: self.vendor,
                 35: lambda: self.stack, 36: lambda: self.firmware}
        for cmd, text in texts.items():
            peer.on(cmd, lambda r, cmd=cmd, text=text: [reply(cmd, text())])
        peer.on("discovery", NO_CONTENT)
        peer.on(1, self._page)
        peer.on(4, self._isdu)
        peer.on(6, self._pd_out)
        peer.on(8, self._valid)
        peer.on(48, self._stream)

    def _page(self, request):
        at = request[2]
        # page 2 follows page 1, zeros here
        return [reply(1, (self.page + bytes(16))[at:at + self.chunk])]

    def _isdu(self, request):
        index, sub = int.from_bytes(request[2:4], "little"), request[4]
        echo = isdu_echo(index, sub)
        if index in self.errors:
            return [reply(4, self.errors[index], status=1, echo=echo)]
        if request[5] == 0:
            size = request[7]
            self.objects[(index, sub)] = bytes(request[8:8 + size])
            return [reply(4, echo=echo)]
        if (index, sub) not in self.objects:
            return [reply(4, b"\x80\x11", status=1, echo=echo)]
        return [reply(4, self.objects[(index, sub)], echo=echo)]

    def _pd_out(self, request):
        self.pdOut.append(bytes(request[4:4 + request[3]]))
        return [reply(6)]

    def _stream(self, request):
        pds, self.streaming = self.streaming, []
        return [sample(pd) for pd in pds] or [NO_CONTENT]

    def samples(self, to, *pds):
        for pd in pds:
            self.peer.send(sample(pd), to)

    def _valid(self, request):
        self.valid.append(request[2])
        return [reply(8)]
