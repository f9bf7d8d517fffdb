"""The ifm IO-Link USB master on its serial line: a pseudo-terminal whose far
side the host opens as its serial port (``path``), in front of the fake
IoT-core master (``peers.ifm_iotcore``).

Wire format, both ways: a frame is the two octets 01 01, ten upper-case
hexadecimal digits giving the payload's length XOR 0x1000000000 ("1" and
the length in nine digits), then the payload. A request's payload is one
IoT-core request document, an answer's payload the answer document. The
master cuts the host's requests from the byte stream by their length
field; octets that begin no frame are dropped.

``IfmUsbMaster(**settings)`` is a ``peers.scripted.PtyPeer`` whose scripts
are keyed by the request document's "adr" (``on``/``once``; a reply is a
dict (sent framed, as JSON), octets or hexadecimal text (sent as they
are), a pause, or a callable); unscripted requests get the IoT-core
master's answer (``core``, which holds the model and the request
documents), framed. ``frame(payload)`` writes a frame.
"""

import json

from peers.ifm_iotcore import IfmIotCoreMaster
from peers.scripted import PtyPeer

HEAD = 12
MARKER = 0x1000000000


def frame(payload):
    """The frame of ``payload`` (octets or text)."""
    data = payload.encode() if isinstance(payload, str) else bytes(payload)
    return b"\x01\x01" + ("%X" % (len(data) ^ MARKER)).encode() + data


class IfmUsbMaster(PtyPeer):
    name = "IfmUsbMaster"

    def __init__(self, **settings):
        self.core = IfmIotCoreMaster(**settings)
        super().__init__()
        self.unscripted = [self._answer]

    def key(self, request):
        return json.loads(request)["adr"]

    def cut(self, pending):
        while pending and pending[0] != 0x01:
            del pending[0]  # no frame begins here
        if len(pending) < HEAD:
            return None
        if pending[1] != 0x01:
            del pending[0]
            return self.cut(pending)
        size = HEAD + (int(bytes(pending[2:HEAD]), 16) ^ MARKER)
        if len(pending) < size:
            return None
        request = bytes(pending[HEAD:size])
        del pending[:size]
        return request

    def _answer(self, request):
        return [frame(self.core(None, request.decode(), None, None, False, 0))]

    @staticmethod
    def _reply_of(reply):
        if isinstance(reply, dict):
            return frame(json.dumps(reply))
        return PtyPeer._reply_of(reply)
