"""A TMG master on UDP at a loopback address, answering from a script.

Wire format (one frame per datagram): octets 0-1 the total length of the
frame, little-endian, these two octets included; octet 2 the marker 0x02;
octet 3 the command (request) or confirmation code (answer); octet 4 the
port; the payload after it. Masters listen on one UDP port and answer to
the sender of the request. Unasked, a master sends event frames (code 0x04:
port, then the raw event) and streamed process data (code 0x20: port, then
the data).

``frame(code, port, payload)`` makes a frame (``payload`` bytes or
hexadecimal text). ``hexframe(text)`` is the octets of hexadecimal text.

``TmgUdpMaster(host, port)`` is a ``peers.scripted.UdpPeer`` on (``host``,
``port``) (port 0: a free one) whose scripts are chosen by the request's
command code: ``on(code, *replies)``, each reply a frame (bytes or
hexadecimal text), a pause or a callable; a request of a code without a
script is not answered. ``ignore``, ``requests``, ``senders``,
``wait_requests(count)`` and ``send(frame, to)`` are the peer's;
``host_address(base)`` is where the host's socket is reached.

``TmgMasterModel(peer, ...)`` makes a ``TmgUdpMaster`` behave as a TMG
master with ``ports`` ports and a device on each port of ``devices`` (see
the class for the commands it answers and the state it keeps);
``TmgDsMasterModel`` also keeps the data-storage images of the ports.

Data-storage images (the backup of a device's parameters that a master
keeps per port), as a master writes them: ``ds_image(vid, did, chksum,
entries, v3)`` with ``entries`` a list of (index, subindex, value):

  standard  check value (2, little-endian, CRC over octets 2.. from 0xFFFF),
            size n + 13 (2, little-endian), checksum (4, big-endian), vendor
            ID (2, big-endian), device ID (3, big-endian), 00 00, content
  V3        check value (2, little-endian, CRC over octets 5.. from 0), 41 1F
            01, size n (2, little-endian), checksum, vendor ID, device ID as
            above, 00 00 00, content

The content holds per entry the index (2 octets, little-endian in the
standard form, big-endian in V3), the subindex, the value's length and the
value. ``crc16(data, start)`` is the check value: polynomial 0x1021, most
significant bit first, no reflection, no final XOR.
"""

from peers.scripted import UdpPeer, octets

# The UDP port a TMG-IP master listens on.
PORT = 1999


def _crc_of_octet(value):
    crc = value << 8
    for _ in range(8):
        crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


_CRC_TABLE = [_crc_of_octet(v) for v in range(256)]


def crc16(data, crc):
    for b in data:
        crc = ((crc << 8) & 0xFFFF) ^ _CRC_TABLE[(crc >> 8) ^ b]
    return crc


def ds_image(vid, did, chksum, entries, v3=False):
    order = "big" if v3 else "little"
    content = b"".join(i.to_bytes(2, order) + bytes([s, len(v)]) + bytes(v)
                       for i, s, v in entries)
    fields = chksum.to_bytes(4, "big") + vid.to_bytes(2, "big") + did.to_bytes(3, "big")
    if v3:
        body = len(content).to_bytes(2, "little") + fields + bytes(3) + content
        return crc16(body, 0).to_bytes(2, "little") + b"\x41\x1f\x01" + body
    body = (len(content) + 13).to_bytes(2, "little") + fields + bytes(2) + content
    return crc16(body, 0xFFFF).to_bytes(2, "little") + body


def hexframe(text):
    return octets(text)


def frame(code, port, payload=b""):
    payload = octets(payload)
    size = 5 + len(payload)
    return bytes([size & 0xFF, size >> 8, 0x02, code, port]) + payload


def command_of(request):
    """The command code of a TMG request, which chooses its script (None for
    a datagram too short to hold one)."""
    return request[3] if len(request) > 3 else None


def host_address(base):
    """Where masters on loopback reach the host's TMG-IP socket (that of
    the base driver ``base``), to send to it unasked."""
    return ("127.0.0.1", base._udp.getsockname()[1])


class TmgUdpMaster(UdpPeer):
    name = "tmg master"

    def key(self, request):
        return command_of(request)


# ---------------------------------------------------------------------------
# A TMG master's behaviour.
# ---------------------------------------------------------------------------
# Raw port modes of the configuration block (octet 1 of the block).
RAW_INACTIVE, RAW_PREOPERATE, RAW_SIO_IN, RAW_SIO_OUT, RAW_OPERATE = 0, 1, 3, 4, 12
# The answer to an ISDU request that fails: another code than the
# confirmation, then the IO-Link ErrorCode and AdditionalCode.
ISDU_ERROR = 0x0B


def page1(vendorId, deviceId, cycle=0x0A):
    """Direct Parameter page 1 of a device: master command, master cycle
    time, min cycle time, M-sequence capability (ISDU supported), revision
    1.1, process data in 2 octets and out 1 octet, vendor ID (2 octets),
    device ID (3), function ID (2), reserved, system command."""
    return (bytes([0x00, cycle, cycle, 0x01, 0x11, 0x81, 0x80])
            + vendorId.to_bytes(2, "big") + deviceId.to_bytes(3, "big") + bytes(4))


class FakeDevice:
    """An IO-Link device: its IDs and its ISDU objects ``{(index, subindex):
    octets}`` (page 1 at index 0, the identification texts at 16 onward).
    ``errors`` maps an index to the (ErrorCode, AdditionalCode) its read or
    write answers."""

    def __init__(self, vendorId=0x0310, deviceId=0x020304, vendorName=b"Fake Vendor",
                 productName=b"Fake Sensor", serial=b"SN-0001", errors=None):
        self.vendorId, self.deviceId = vendorId, deviceId
        self.objects = {(0, 0): page1(vendorId, deviceId), (16, 0): vendorName,
                        (18, 0): productName, (21, 0): serial}
        self.errors = dict(errors or {})


class TmgMasterModel:
    """The TMG master at ``peer`` (a ``TmgUdpMaster``), answering:

    - 0x99 connect (payload 00, or 01 while ``acceptConnect`` is false),
      0x9A disconnect, 0x98 blink, 0xB5 clock, 0x9D factory reset;
    - 0x67 master information: firmware characters, 3 octets, vendor ID (2,
      big-endian), device ID (3), stack characters, 1 octet;
    - 0x96 discovery: the MAC address in octets 6-11, the name from octet 21
      to a zero octet, and counted from the end the firmware (15th to 13th
      last), the vendor ID (9th and 8th last) and the device ID (7th to 5th
      last);
    - 0x0A input process data: to port 255 one entry per port and per DIO
      pin (length octet, the slot's ``pdIn`` octets, the status octet
      ``status``), to one port or pin its octets and the status octet;
    - 0x0B output process data: to port 255 one entry per port and per DIO
      pin (length octet, octets), a non-empty entry kept in ``pdOut[slot]``;
      to one port or pin its octets; answered with 00; ``writes`` keeps the
      ``{slot: octets}`` of each request;
    - 0x1E stream start (9 octets: port, interval, 00 00 00), answered with
      ``startResult`` and the interval (``startInterval``, else the one
      asked for), kept in ``streams`` as (port, interval); 0x1E stream stop
      (5 octets), confirmed with an empty 0x1E frame, its port kept in
      ``stops``. ``streaming``: the port of the stream the master sends now
      (one it started with result 0; None once stopped, or ``forget()``:
      a master switched off forgets its stream). ``stream(*samples)`` sends
      stream frames (0x20: port, the sample's octets, the status octet) to
      the driver. With ``usb`` set,
      as a USB master: a stream frame's payload is an octet 00, the count
      N of the octets that follow and N octets (the sample and the status
      octet), and 0x1F (5 octets) stops the stream, confirmed with an empty
      0x1F frame;
    - 0x10 (read) and 0x0F (write) the 31-octet configuration block of a pin
      (port p: its C/Q pin, port ports + p: its DIO pin); a read answers an
      octet 00 and the block;
    - 0x0E the state of a port: 00, the raw C/Q mode, the cycle time, 00 00,
      and, for a device in an IO-Link mode, its vendor ID (2) and device ID
      (3), else zeros;
    - 0x01 port command (payload 00);
    - 0x02 ISDU read (confirmation 0x09: length octet, data) and 0x03 ISDU
      write (confirmation 0x08) of the device on the port; a missing object
      or device answers ``ISDU_ERROR`` with 80 11.

    ``config[pin]`` is the block of each pin (C/Q pins in OPERATE with
    revision 1.1 and 32/32 octets, DIO pins inactive); ``commands`` the port
    commands received as (port, command).

    ``unasked``: frames the master sends before its next answer (to any
    request), then forgets (events a master reports while it is asked).
    """

    def __init__(self, peer, ports=2, devices=None, vendorId=0x00B0, deviceId=0x000102,
                 firmware=b"104", stack=b"210", mac=bytes.fromhex("000A1B2C3D4E"),
                 name=b"tmg-master", cycle=0x0A):
        self.peer = peer
        self.ports = ports
        self.devices = {p: FakeDevice() for p in range(ports)} if devices is None else devices
        self.vendorId, self.deviceId = vendorId, deviceId
        self.firmware, self.stack, self.mac, self.name = firmware, stack, mac, name
        self.cycle = cycle
        self.acceptConnect = True
        self.commands = []
        self.pdIn, self.pdOut, self.writes = {}, {}, []
        self.status = 0x08
        self.startResult, self.startInterval = 0, None
        self.streams, self.stops = [], []
        self.streaming = None
        self.usb = False
        self.unasked = []
        self.config = {}
        for pin in range(2 * ports):
            block = bytearray(31)
            if pin < ports:
                block[1], block[2], block[29], block[30] = RAW_OPERATE, 0x11, 32, 32
            self.config[pin] = block
        answers = {0x99: self._connect, 0x9A: self._plain, 0x98: self._plain,
                   0xB5: self._plain, 0x9D: self._plain, 0x67: self._info,
                   0x96: self._discovery, 0x0A: self._pd_in, 0x10: self._read_config,
                   0x0F: self._write_config, 0x0E: self._state, 0x01: self._command,
                   0x02: self._isdu_read, 0x03: self._isdu_write, 0x0B: self._pd_out,
                   0x1E: self._stream, 0x1F: self._stream_stop_usb}
        for code, answer in answers.items():
            peer.on(code, self._after_unasked(answer))

    def _after_unasked(self, answer):
        def reply(request):
            before, self.unasked = self.unasked, []
            return before + answer(request)
        return reply

    def info_payload(self):
        return (self.firmware + bytes(3) + self.vendorId.to_bytes(2, "big")
                + self.deviceId.to_bytes(3, "big") + self.stack + bytes(1))

    def discovery_answer(self):
        body = (bytes([0x02, 0x97, 0x00, 0x00]) + self.mac + bytes(9) + self.name + b"\x00"
                + self.firmware + bytes(3) + self.vendorId.to_bytes(2, "big")
                + self.deviceId.to_bytes(3, "big") + bytes(4))
        size = 2 + len(body)
        return bytes([size & 0xFF, size >> 8]) + body

    def _plain(self, request):
        return [frame(request[3], 0)]

    def _connect(self, request):
        return [frame(0x99, 0, b"\x00" if self.acceptConnect else b"\x01")]

    def _info(self, request):
        return [frame(0x67, 0, self.info_payload())]

    def _discovery(self, request):
        return [self.discovery_answer()]

    def _pd_in(self, request):
        port = request[4]
        if port != 0xFF:
            return [frame(0x0A, port, self.pdIn.get(port, b"") + bytes([self.status]))]
        entries = b""
        for slot in range(2 * self.ports):
            data = self.pdIn.get(slot, b"") + bytes([self.status])
            entries += bytes([len(data)]) + data
        return [frame(0x0A, 0xFF, entries)]

    def _pd_out(self, request):
        port, payload = request[4], request[5:]
        if port != 0xFF:
            written = {port: bytes(payload)}
        else:
            written, i = {}, 0
            for slot in range(2 * self.ports):
                size = payload[i]
                if size:
                    written[slot] = bytes(payload[i + 1:i + 1 + size])
                i += 1 + size
        self.pdOut.update(written)
        self.writes.append(written)
        return [frame(0x0B, port, b"\x00")]

    def _stream(self, request):
        port = request[4]
        if len(request) >= 9:
            interval = request[5] if self.startInterval is None else self.startInterval
            self.streams.append((port, request[5]))
            if self.startResult == 0:
                self.streaming = port
            return [frame(0x1E, port, bytes([self.startResult, interval]))]
        self.stops.append(port)
        self.streaming = None
        return [frame(0x1E, port)]

    def _stream_stop_usb(self, request):
        if not self.usb:
            return []
        self.stops.append(request[4])
        self.streaming = None
        return [frame(0x1F, request[4])]

    def forget(self):
        """Switched off: the master no longer sends the stream it sent."""
        self.streaming = None

    def stream(self, *samples, port=None, to=None):
        """Stream frames of ``samples`` (octets) for ``port`` (the last
        stream's unless given) to ``to`` (the driver unless given)."""
        if port is None:
            port = self.streams[-1][0]
        for sample in samples:
            data = bytes(sample) + bytes([self.status])
            if self.usb:
                data = bytes([0, len(data)]) + data
            self.peer.send(frame(0x20, port, data), to)

    def _read_config(self, request):
        pin = request[4]
        return [frame(0x10, pin, b"\x00" + bytes(self.config[pin]))]

    def _write_config(self, request):
        pin = request[4]
        self.config[pin] = bytearray(request[5:36])
        return [frame(0x0F, pin)]

    def _state(self, request):
        port = request[4]
        mode = self.config[port][1] & 0x0F
        device = self.devices.get(port)
        if device is not None and mode in (RAW_PREOPERATE, RAW_OPERATE):
            ids = device.vendorId.to_bytes(2, "big") + device.deviceId.to_bytes(3, "big")
            cycle = self.cycle
        else:
            ids, cycle = bytes(5), 0
        return [frame(0x0E, port, bytes([0, mode, cycle, 0, 0]) + ids)]

    def _command(self, request):
        self.commands.append((request[4], request[6]))
        return [frame(0x01, request[4], b"\x00")]

    def _object(self, request):
        port = request[4]
        index = request[5] | request[6] << 8
        return port, (index, request[7]), self.devices.get(port)

    def _isdu_error(self, port, device, index):
        code = device.errors.get(index[0], (0x80, 0x11)) if device else (0x80, 0x11)
        return [frame(ISDU_ERROR, port, bytes(code) + b"\x00")]

    def _isdu_read(self, request):
        port, index, device = self._object(request)
        if device is None or index[0] in device.errors or index not in device.objects:
            return self._isdu_error(port, device, index)
        data = device.objects[index]
        return [frame(0x09, port, bytes([len(data)]) + data)]

    def _isdu_write(self, request):
        port, index, device = self._object(request)
        if device is None or index[0] in device.errors:
            return self._isdu_error(port, device, index)
        device.objects[index] = bytes(request[9:9 + request[8]])
        return [frame(0x08, port)]


class TmgDsMasterModel(TmgMasterModel):
    """A ``TmgMasterModel`` that also keeps a data-storage image per port
    (``dsImages[port]``, octets) and answers:

    - 0x15 data-storage command (confirmation 0x15, payload 00);
    - 0x16 upload of the image of the port: no confirmation, the chunk
      frames 0x16 (chunk number, 0x80 added on the highest; data length, 2
      octets little-endian; data) of ``dsChunkSize`` octets, in the order of
      ``dsUploadOrder`` (chunk numbers; default ascending); a port without
      an image answers 0x16 with no payload;
    - 0x18 download request (confirmation: 00 and ``dsChunkSize``, 2 octets
      little-endian), then 0x17 chunks (number, length, data), each
      confirmed by 0x17 with payload 00 (only the last one while
      ``dsConfirmLastOnly`` is set, as a USB master does); the chunk
      numbered 0x80 + k ends the image, which becomes the port's.

    ``dsCommands``: the data-storage commands received as (port, command);
    ``dsChunks[port]``: the download chunks received as (number octet,
    data).
    """

    def __init__(self, peer, **settings):
        super().__init__(peer, **settings)
        self.dsImages, self.dsChunkSize, self.dsUploadOrder = {}, 16, None
        self.dsConfirmLastOnly = False
        self.dsCommands, self.dsChunks = [], {}
        for code, answer in {0x15: self._ds_command, 0x16: self._ds_upload,
                             0x17: self._ds_chunk, 0x18: self._ds_download}.items():
            peer.on(code, answer)

    def _ds_command(self, request):
        self.dsCommands.append((request[4], request[5]))
        return [frame(0x15, request[4], b"\x00")]

    def _ds_upload(self, request):
        port = request[4]
        image = self.dsImages.get(port)
        if not image:
            return [frame(0x16, port)]
        size = self.dsChunkSize
        pieces = [image[i:i + size] for i in range(0, len(image), size)]
        order = self.dsUploadOrder if self.dsUploadOrder is not None else range(len(pieces))
        return [frame(0x16, port, bytes([k | (0x80 if k == len(pieces) - 1 else 0)])
                      + len(pieces[k]).to_bytes(2, "little") + pieces[k]) for k in order]

    def _ds_download(self, request):
        port = request[4]
        self.dsChunks[port] = []
        return [frame(0x18, port, b"\x00" + self.dsChunkSize.to_bytes(2, "little"))]

    def _ds_chunk(self, request):
        port, number = request[4], request[5]
        data = bytes(request[8:8 + (request[6] | request[7] << 8)])
        chunks = self.dsChunks.setdefault(port, [])
        chunks.append((number, data))
        if number & 0x80:
            self.dsImages[port] = b"".join(d for _, d in chunks)
        elif self.dsConfirmLastOnly:
            return []
        return [frame(0x17, port, b"\x00")]
