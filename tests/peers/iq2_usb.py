"""An IQ2 master on a USB serial line: a pseudo-terminal whose far side the
host opens as its serial port (``path``), answered by a thread of the peer.

The telegrams and replies are those of ``peers.iq2_tcp`` (a length octet,
then the octets it counts), back to back in one byte stream; the master
cuts the host's telegrams by their length octets. ``Iq2UsbMaster()`` is a
``peers.scripted.PtyPeer`` carrying the same behaviour model
(``Iq2MasterModel``, as ``model``); its scripts are chosen by the command
octet; ``settle()`` waits until everything written so far was answered.
"""

from peers.iq2_tcp import Iq2MasterModel, cut_telegram
from peers.scripted import PtyPeer


class Iq2UsbMaster(PtyPeer):
    name = "iq2 usb master"

    def __init__(self, **settings):
        self.model = Iq2MasterModel(**settings)
        super().__init__()
        self.unscripted = [self.model.answer]

    def cut(self, pending):
        return cut_telegram(pending)

    def key(self, request):
        return request[2] if len(request) > 2 else None
