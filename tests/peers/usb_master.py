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
- 0x06 port configuration, payload: port. Answer: its pin 4 mode number and
  its DIO mode number (2 bytes).
- 0x07 configure port, payload: port, pin 4 mode number, DIO mode number
  (0xFF leaves that mode as it is). Answer: no payload.
- 0x08 ISDU read, payload: port, index (2 bytes, big-endian), subindex.
  Answer: status 0 and the data, or an IO-Link error code (1 byte, not 0)
  alone; a parameter the device does not have answers 0x80.
- 0x09 ISDU write, payload: port, index (2 bytes, big-endian), subindex,
  data. Answer: status (1 byte, 0 written).
- 0x0A process data, payload: port. Answer: the port's process data in.

The IO-Link devices at the ports answer ISDU requests from ``params``; index
0 subindex 0 is Direct Parameter page 1, 16 bytes (``page1`` makes one).
"""

from peers.scripted import PtyPeer

START = 0x7E

def page1(cycle_time=0x49, vendor_id=0x0123, device_id=0x045678, pd_in=0x82, pd_out=0x81):
    """Direct Parameter page 1 of an IO-Link 1.1 device: master cycle time
    octet (0x49: time base 6.4 ms + 9 x 0.4 ms = 10 ms), minimum cycle time
    1 ms, M-sequence capability with ISDU, process-data length octets (0x82:
    3 octets in), vendor and device ID."""
    return (bytes([0x00, cycle_time, 0x0A, 0x2B, 0x11, pd_in, pd_out])
            + vendor_id.to_bytes(2, "big") + device_id.to_bytes(3, "big") + bytes(4))


IDENTITY = {"vendorId": 0x0123, "deviceId": 0x045678, "vendor": "Test Vendor",
            "product": "Test USB Master", "code": "TUM-1", "firmware": "1.2"}


class FakeUsbMaster(PtyPeer):
    """A test-vendor master on a fresh pseudo-terminal.

    - ``identity``: what it answers to identify (keys as ``IDENTITY``); None:
      it does not know itself (an answer with no payload).
    - ``identify``: how it treats identify requests: "answer", "silent"
      (never answers) or "garbled" (answers with a wrong check byte).
    - ``ports``, ``modes``: its number of ports and their pin 4 mode numbers.
    - ``dio``: the DIO mode number of each port.
    - ``params``: the ISDU parameters of the devices, (port, index,
      subindex) -> bytes; page 1 (``page1()``) at index 0 of every port.
    - ``pd``: the process data in of each port.
    - ``events``: pending events, (port, code, mode) each; the test appends.
    - ``requests``: (command, payload) of every frame received, in order;
      ``activated``: the activation payloads received.

    A ``peers.scripted.PtyPeer``: ``settle()``, ``replug()`` and ``close()``
    are the peer's; it answers every request from its state.
    """

    name = "FakeUsbMaster"

    def __init__(self, identity=IDENTITY, identify="answer", ports=4, modes=None):
        super().__init__()
        self.identity = identity
        self.identify = identify
        self.ports = ports
        self.modes = list(modes) if modes is not None else [8] * ports
        self.dio = [0] * ports
        self.params = {(p, 0, 0): page1() for p in range(ports)}
        self.pd = {p: bytes([p, 0, 0]) for p in range(ports)}
        self.events = []
        self.activated = []
        self.unscripted = [self._answer]

    def commands(self):
        """The commands received, in order, once all written is read."""
        assert self.settle()
        return [command for command, _ in self.requests]

    # -- the wire ------------------------------------------------------------
    def cut(self, pending):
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

    @staticmethod
    def _frame(command, payload=b"", check_offset=0):
        body = bytes([command, len(payload)]) + payload
        return bytes([START]) + body + bytes([(sum(body) + check_offset) & 0xFF])

    def _answer(self, request):
        command, payload = request
        reply = command | 0x80
        if command == 0x01:
            if self.identify == "silent":
                return []
            return [self._frame(reply, self._identity_payload(),
                                check_offset=1 if self.identify == "garbled" else 0)]
        if command == 0x02:
            return [self._frame(reply, bytes([self.ports]))]
        if command == 0x03:
            return [self._frame(reply, bytes(self.modes))]
        if command == 0x04:
            self.activated.append(payload)
            return [self._frame(reply)]
        if command == 0x05:
            events, self.events = self.events, []
            return [self._frame(reply, b"".join(bytes([port, code >> 8, code & 0xFF, mode])
                                                for port, code, mode in events))]
        if command == 0x06:
            port = payload[0]
            return [self._frame(reply, bytes([self.modes[port], self.dio[port]]))]
        if command == 0x07:
            port, mode, dio = payload
            if mode != 0xFF:
                self.modes[port] = mode
            if dio != 0xFF:
                self.dio[port] = dio
            return [self._frame(reply)]
        if command == 0x08:
            key = (payload[0], int.from_bytes(payload[1:3], "big"), payload[3])
            data = self.params.get(key)
            return [self._frame(reply, b"\x80" if data is None else b"\x00" + data)]
        if command == 0x09:
            key = (payload[0], int.from_bytes(payload[1:3], "big"), payload[3])
            self.params[key] = bytes(payload[4:])
            return [self._frame(reply, b"\x00")]
        if command == 0x0A:
            return [self._frame(reply, self.pd[payload[0]])]
        return [self._frame(0xFF)]

    def _identity_payload(self):
        i = self.identity
        if i is None:
            return b""
        texts = (i["vendor"], i["product"], i["code"], i["firmware"])
        return (i["vendorId"].to_bytes(2, "big") + i["deviceId"].to_bytes(3, "big")
                + b"".join(t.encode("ascii") + b"\0" for t in texts))
