"""The link under the TMG master protocol, scripted: ``ScriptedTmgMaster`` is
the real ``TmgMasterDriver`` whose exchange hook ``_processTMG`` takes the
next confirmation from a script instead of a wire.

``ScriptedTmgMaster(answers, numPorts, options, address)``: ``answers`` are
the confirmation frames, in order, as hexadecimal text or bytes (blanks
allowed); each exchange takes the next one (an exchange with none left
fails the test with ``AssertionError``). The frame is split by the real TMG
frame checker (``TmgIpBaseDriver._processTMGmsg``) with the expected code and
the caller's ``retPort`` as given, so a caller that does not ask for the port
gets the payload from octet 4 on, as a link without port splitting hands it.
``numPorts`` sets the master up as port detection would (per-port lists
sized, ``_status`` 2 x numPorts zeros). It stands for a connected master (its
``_connected`` set): its operations pass the gate before the link.

Streaming: not being a TMG-IP master, it streams as a USB master does.
``stream`` is its stream queue (``clearStreamBuffer`` empties it,
``getStreamBuffer`` answers it); the link's receive ``_recvTMG(stat,
readStream)`` takes the next scripted frame (kept in ``received`` as
``readStream``), as the receive of a wire would, and ``_processTMGmsg``
checks a frame with the real frame checker.

Kept: ``sent``, one ``(frame bytes, options)`` per exchange, the options
being the keywords ``confCode``, ``raiseErr``, ``retPort``, ``noLock`` as
given; ``frames()`` the sent frames as upper-case hexadecimal text with
blanks; ``cleared``, the ports whose lost-device and wrong-device state the
transport was asked to reset (``clearStatus``). The base driver is a
``fakes.base_driver.TmgBase``.
"""

import queue
from collections import deque

import pytest

from velmora.base import Brandolt
from velmora.base._Korvane import TmgIpBaseDriver, TmgMasterDriver

from fakes.base_driver import TmgBase
from fakes.network import keep_port


def _octets(frame):
    return bytes.fromhex(frame) if isinstance(frame, str) else bytes(frame)


class ScriptedTmgMaster(TmgMasterDriver):
    @staticmethod
    def driverName():
        return "TMG-IP"

    def __init__(self, answers=(), numPorts=0, options=None, address="192.168.1.10"):
        TmgMasterDriver.__init__(self, TmgBase(), address, options, False, 0)
        # a connected master: its operations pass the gate before its link
        self._connected = True
        self.answers = deque(_octets(a) for a in answers)
        self.sent = []
        self.cleared = []
        self.stream = queue.Queue()
        self.received = []
        if numPorts:
            self.numPorts = numPorts
            self._portsActivated = [False] * numPorts
            self._portModes = [None] * numPorts
            self._dioModes = [None] * numPorts
            self._status = [0] * (2 * numPorts)
            self._inspLevels = [None] * numPorts

    def script(self, *answers):
        self.answers.extend(_octets(a) for a in answers)

    def clearStatus(self, port):
        self.cleared.append(port)

    def _processTMGmsg(self, ret, confCode, retPort=None):
        return TmgIpBaseDriver._processTMGmsg(ret, confCode, bool(retPort))

    def clearStreamBuffer(self):
        with self.stream.mutex:
            self.stream.queue.clear()

    def getStreamBuffer(self):
        return self.stream

    def _recvTMG(self, stat, readStream=False):
        self.received.append(readStream)
        assert self.answers, "no frame scripted for a receive"
        return self.answers.popleft()

    def frames(self):
        return [frame.hex(" ").upper() for frame, _ in self.sent]

    def _processTMG(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None,
                    iodd=None, retPort=None, noLock=False):
        data = _octets(data)
        self.sent.append((data, {"confCode": confCode, "raiseErr": raiseErr,
                                 "retPort": retPort, "noLock": noLock}))
        assert self.answers, "no confirmation scripted for " + data.hex(" ")
        answer = self.answers.popleft()
        code = data[3] if confCode is None else confCode
        return TmgIpBaseDriver._processTMGmsg(answer, code, retPort)


# The error answers to an ISDU read of port 1 (request code 0x02, expected
# confirmation 0x09) on every TMG link, and the exception each becomes;
# "{}" in a text is the master's address. ``WRONG_LENGTH``: a frame shorter
# than its length octets state, which only a link that receives whole
# frames (one a datagram) can meet.
ERROR_ANSWERS = [
    pytest.param("08 00 02 0B 01 80 11 00", Brandolt.IOLinkException,
                 "IO-Link error code 0x8011", id="io-link error"),
    pytest.param("06 00 02 02 01 07", Brandolt.DriverException,
                 "Unexpected master error code {}: 7", id="master error"),
    pytest.param("06 00 02 02 03 07", Brandolt.DriverException,
                 "Unexpected response {}: 02.03.07", id="other port"),
    pytest.param("06 00 02 0A 01 07", Brandolt.DriverException,
                 "Unexpected response {}: 0A.01.07", id="other code"),
    pytest.param("06 00 03 09 01 02", Brandolt.DriverException,
                 "Invalid data format: 06.00.03.09.01.02", id="no marker"),
]
WRONG_LENGTH = pytest.param("07 00 02 09 01 02", Brandolt.DriverException,
                            "Wrong data length: 6/7 Bytes", id="wrong length")


def bind_free_port(monkeypatch, cls=TmgIpBaseDriver):
    """Base drivers of ``cls`` (TMG-IP unless given) made from now on bind
    their socket to a free local port instead of the protocol's fixed one
    (so that test processes running at once, each binding it with port
    reuse, do not take each other's answers). Answers the list of the ports
    they asked for, filled as they ask. The port is the driver's own
    (``fakes.network.keep_port``)."""
    bind, asked = cls.initUdp, []

    def free(self, bindPort):
        asked.append(bindPort)
        answer = bind(self, 0)
        keep_port(self)
        return answer

    monkeypatch.setattr(cls, "initUdp", free)
    return asked
