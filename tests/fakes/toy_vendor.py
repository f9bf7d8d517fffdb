"""A small vendor, "Toy-IP", made of the real IP transport classes the way a
vendor's TCP master and UDP base driver are: its masters are found by UDP
discovery and driven over one TCP connection each. Its wire format (what the
fake masters in ``tests/peers`` speak):

- TCP: a request is one command byte and its payload; the answer is the
  command byte with bit 7 set and the answer payload. Commands: ``0x01``
  identify (answer: "vendor;product;serial" in UTF-8; empty: not a Toy
  master), ``0x02`` number of ports (answer: one byte), ``0x03`` activate
  ports (payload: one byte, a mask of the ports; answer: nothing),
  ``0x04`` echo (answer: the payload), ``0x05`` count (payload: a 4-byte
  big-endian length and that many bytes; answer: the 4-byte count of
  payload bytes received).
- UDP discovery: the request is ``b"TOY?"``; the answer ``b"TOY!"`` and nine
  ASCII fields joined by ";": MAC, firmware version, vendor ID and device ID
  (decimal), name, vendor, product, product code, serial number. Other
  datagrams on the driver's socket are not the vendor's.

``ToyBase(options, bindPort, timeout, retries, udpPort, tcpPort)`` is the
base driver (``UdpBaseDriver`` with ``IoddBaseDriver`` and ``IpCommDriver``):
refused while one is registered, version record filled, options applied (the
interfaces of the broadcast), socket opened on ``bindPort`` (0: any), marked
open, registered last; ``udpPort`` and ``tcpPort`` are the vendor's ports (a real
vendor has fixed ones, the fake masters take free ones).
``discover(address, options)`` runs the UDP discovery (``timeout``: the
socket's working time-out, ``retries``: attempts); ``getMaster(target,
options, connect)`` makes a ``ToyMaster`` on ``tcpPort`` and registers it. The hooks the
discovery calls are journalled in ``calls``: ``("ret", data, addr)``,
``("data", data, addr)``, ``("_checkAndStopStreaming", stat, held)``;
``badRecord`` makes ``_processDiscoverData`` answer that value instead.

``ToyMaster(baseDrv, address, port, options)`` is the master (``TcpMasterDriver``):
it identifies itself with command 0x01, counts its ports with 0x02 and
activates them with 0x03, each through ``_tcpWriteRead``. The framework's
event polling timer stands in here: ``_setupEventTimer`` starts a real
``RepeatTimer`` thread named as the framework names it ("EventTimer (Toy-IP:
<address>)") that does nothing, ``_stopEventTimer`` cancels and joins it;
both require the master's lock, as the framework's do.
"""

import threading

from velmora.base import Brandolt
from velmora.base._KorvaneBase import (IoddBaseDriver, IoddMasterBridge, IpCommDriver,
                                       TcpMasterDriver, UdpBaseDriver)

from fakes.network import keep_port
from peers.scripted import HANG_LIMIT

NAME = "Toy-IP"
IDENTIFY, PORTS, ACTIVATE, ECHO, COUNT = 0x01, 0x02, 0x03, 0x04, 0x05
REQUEST = b"TOY?"
ANSWER = b"TOY!"
VERSION = ("0.1", "build 1", "2024-05-01")


class ToyBase(UdpBaseDriver, IoddBaseDriver, IpCommDriver):
    badRecord = None

    @staticmethod
    def driverName():
        return NAME

    def __init__(self, options=None, bindPort=0, timeout=0.3, retries=2, udpPort=0,
                 tcpPort=None):
        if IoddBaseDriver.commonDrivers.checkBaseDriverActive(type(self)):
            raise Brandolt.DriverException(NAME + " already active.")
        UdpBaseDriver.__init__(self, udpPort, None, options, 0, timeout)
        IoddBaseDriver.__init__(self, None, options, 0)
        IpCommDriver.__init__(self)
        self.calls = []
        self.tcpPort = tcpPort
        self._hasConnErr = {}
        self._discoverRetries = retries
        self._version, self._build, self._datum = VERSION
        self.refreshOptions(options)
        # The socket opens while the driver is being built, before it is
        # marked open, as a vendor's constructor opens it.
        self.initUdp(bindPort)
        if not bindPort:
            keep_port(self)
        self._active = True
        IoddBaseDriver.commonDrivers.addBaseDriver(self)

    def getMasterDriverType(self):
        return ToyMaster

    def getMaster(self, target, options=None, connect=False):
        address = target.address if isinstance(target, IoddMasterBridge) else target
        master = ToyMaster(self, address, self.tcpPort, options)
        IoddBaseDriver.commonDrivers.addMasterDriver(address, master)
        if connect:
            master.connect(options)
        return master

    def discover(self, address=None, options=None, match=None):
        return self._udpDiscover(REQUEST, address, options, match)

    def _processDiscoverRet(self, data, addr):
        self.calls.append(("ret", data, addr))
        if data.startswith(ANSWER):
            return data[len(ANSWER):], True
        return None, False

    def _processDiscoverData(self, data, addr, options=None):
        self.calls.append(("data", data, addr))
        if self.badRecord is not None:
            return self.badRecord
        mac, fw, vid, did, name, vendor, prod, code, serial = data.decode("ascii").split(";")
        return mac, fw, int(vid), int(did), name, vendor, prod, code, serial

    def _checkAndStopStreaming(self, stat):
        self.calls.append(("_checkAndStopStreaming", stat, self._threadLock.locked()))


class ToyMaster(TcpMasterDriver):
    @staticmethod
    def driverName():
        return NAME

    def getBaseDriverType(self):
        return ToyBase

    def __init__(self, baseDrv, address, port, options=None, connect=False):
        TcpMasterDriver.__init__(self, baseDrv, address, port, options, connect)

    def getMasterInfo(self):
        answer = self._tcpWriteRead(bytes([IDENTIFY]))
        text = answer[1:].decode("utf-8")
        if not text:
            return None
        vendor, product, serial = text.split(";")
        self._masterInfo = {"Vendor Name": vendor, "Product Name": product,
                            "Serial Number": serial}
        return self._masterInfo

    def _getNumPorts(self, options=None):
        self.numPorts = self._tcpWriteRead(bytes([PORTS]))[1]

    def _activatePorts(self, ports=None, options=None, noLock=False):
        ports = range(self.numPorts) if ports is None else ports
        mask = sum(1 << p for p in ports)
        self._tcpWriteRead(bytes([ACTIVATE, mask]), noLock=noLock)

    def echo(self, payload, num=None, noLock=False):
        """The echo command's answer payload."""
        answer = self._tcpWriteRead(bytes([ECHO]) + payload, num, noLock)
        return answer[1:]

    # the framework's event polling timer, standing in
    def _setupEventTimer(self):
        self._checkLock()
        if self._eventTimer is None:
            name = "EventTimer (%s: %s)" % (NAME, self.address)
            self._eventTimer = Brandolt.RepeatTimer(name, 0.05, lambda: None)
            self._eventTimer.start()

    def _stopEventTimer(self, disconnect=False):
        self._checkLock()
        timer, self._eventTimer = self._eventTimer, None
        if timer is not None:
            timer.cancel()
            timer.join(HANG_LIMIT)


def toy_threads():
    """The threads of Toy masters that still run."""
    return [t for t in threading.enumerate() if t.name.startswith("EventTimer (%s:" % NAME)]
