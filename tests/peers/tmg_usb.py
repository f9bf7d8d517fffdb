"""A TMG master on a USB serial line: a pseudo-terminal whose far side the
host opens as its serial port (``path``), answered by a thread of the peer.

Wire format: TMG frames back to back in one byte stream, both ways. A frame
is octets 0-1 the total length of the frame, little-endian, these two
octets included; octet 2 the marker 0x02; octet 3 the command (request) or
confirmation code (answer); octet 4 the port; the payload after it. The
master cuts the host's requests from the stream by their length octets (a
length below 4 begins no frame: what is held is dropped). Unasked, a master
writes event frames (code 0x04: port, then the raw event) and streamed
process data (code 0x20) between its answers.

``TmgUsbMaster()`` is a ``peers.scripted.PtyPeer`` whose scripts are chosen
by the request's command code, as those of ``peers.tmg_udp.TmgUdpMaster``,
so the behaviour models of that module (``TmgMasterModel``,
``TmgDsMasterModel``) drive it as well. A reply's octets may be one frame,
or several frames and any other octets; consecutive replies arrive
together. ``write(octets)`` (``send``) writes octets unasked; ``settle()``
waits until everything the host has written so far has been read and
answered.
"""

from peers.scripted import PtyPeer
from peers.tmg_udp import command_of


class TmgUsbMaster(PtyPeer):
    name = "TmgUsbMaster"

    def key(self, request):
        return command_of(request)

    def cut(self, pending):
        if len(pending) < 2:
            return None
        size = pending[0] | pending[1] << 8
        if size < 4:
            pending.clear()  # no frame: start over
            return None
        if len(pending) < size:
            return None
        request = bytes(pending[:size])
        del pending[:size]
        return request
