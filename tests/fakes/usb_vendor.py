"""A USB serial vendor: the real USB serial classes of _KorvaneBase completed
with what a vendor's classes supply, speaking the test vendor's frame
protocol (``peers.usb_master`` describes it and answers it).

- ``UsbVendorBase``: a ``SerialBaseDriver`` named "TEST-USB", constructed as
  a vendor's base driver is (version record, active, registered last); its
  ``discover(address, options, match, info, noLock)`` runs
  ``_getSerialMasters`` with the class's ``usbvid`` and ``usbpid``.
- ``UsbVendorMaster``: ``UsbSerialMasterDriver`` first, then the vendor's
  communication class ``UsbVendorComm`` (on ``UsbCommDriver``) and
  ``CommonMasterDriver``; constructed as the vendors' USB masters are: the
  constructors of the three bases, then a connect (in check mode unless
  ``connect`` is true, and closed again then), then registered under its
  address. Its hooks talk to the master over ``handle``:
  ``getMasterInfo`` (identify: None without a usable answer, {} for an
  answer without identity), ``_getNumPorts``, ``_readPortModes``,
  ``_activatePorts`` and ``_checkUpdateEvents`` (events, while event
  checking is on); for the device drivers and the port restoration
  ``getPortConfig``, ``getPortMode``, ``setPortConfig``, ``read``,
  ``write``, ``readProcessData`` and ``getDeviceInfo``. Each hook journals
  its call in ``calls``.
- ``UsbVendorDevice``: the vendor's device driver, ``UsbSerial`` with the
  class-level hooks of a device driver.

The steps of other parts of the master framework that connect, disconnect
and the event reader use stand in here, journalled: ``_setupEventTimer``
(``("_setupEventTimer", held)``, ``held`` whether the master's lock is held),
``_stopEventTimer`` and ``_removeEventOrder`` (the oldest entry of
``eventOrder``, or of ``port``).

``UsbEventBuffers`` is the USB event mixin alone, on an object that has what
a master gives it: ``numPorts`` and ``_threadLock``.

``port_record(device, vid, pid, ...)`` makes the record of one serial port
as pyserial's enumerator lists it.
"""

import time

from serial.tools.list_ports_common import ListPortInfo

from velmora.base._KorvaneBase import (CommonMasterDriver, IoddBaseDriver, IoddMasterDriver,
                                       Korvane, SerialBaseDriver, UsbCommDriver, UsbSerial,
                                       UsbSerialMasterDriver)

from fakes.journal import Recorder

IDENTIFY, PORTS, MODES, ACTIVATE, EVENTS = 0x01, 0x02, 0x03, 0x04, 0x05
PORT_CONFIG, CONFIGURE, ISDU_READ, ISDU_WRITE, PROCESS_DATA = 0x06, 0x07, 0x08, 0x09, 0x0A
VERSION = ("0.9.1", "0001", "2025/01/31")


def frame(command, payload=b""):
    body = bytes([command, len(payload)]) + payload
    return b"\x7e" + body + bytes([sum(body) & 0xFF])


def parse_event(ret, port, address, eventCounters):
    """Decoder of one 4-byte event: a code below 256 is a master event."""
    port, code, mode = ret[0], int.from_bytes(ret[1:3], "big"), Korvane.EventMode(ret[3])
    eventCounters[port] = eventCounters.get(port, 0) + 1
    master = code < 256
    source = Korvane.EventSource.MASTER if master else Korvane.EventSource.DEVICE
    event = (code, Korvane.EventType.NOTIFICATION, mode, source, eventCounters[port],
             time.time(), None)
    return event, 0, master, port


class UsbEventBuffers(UsbCommDriver, Recorder):
    """The event mixin of a master with ``numPorts`` ports.
    ``_checkUpdateEvents()`` journals ``("_checkUpdateEvents", held)`` (whether
    the lock is held) and raises ``updateError`` when set."""

    def __init__(self, numPorts=4, updateError=None):
        Recorder.__init__(self)
        UsbCommDriver.__init__(self)
        self.numPorts = numPorts
        self._threadLock = IoddBaseDriver.getThreadingLock()
        self.updateError = updateError

    def _checkUpdateEvents(self, address=None):
        self._log("_checkUpdateEvents", self._threadLock.locked())
        if self.updateError is not None:
            raise self.updateError


class UsbVendorComm(UsbCommDriver):
    """The vendor's communication class: events are fetched by request."""

    def _checkUpdateEvents(self, address=None):
        self._log("_checkUpdateEvents")
        if not self.connected() or self._eventCheckDisabled:
            return
        with self._threadLock:
            payload = self._exchange(EVENTS) or b""
        for i in range(0, len(payload) - 3, 4):
            self._processEvent(payload[i], payload[i:i + 4], self.address, parse_event)


class UsbVendorMaster(UsbSerialMasterDriver, UsbVendorComm, CommonMasterDriver, Recorder):
    """The test vendor's USB master driver."""

    @staticmethod
    def driverName():
        return "TEST-USB"

    @staticmethod
    def getBaseDriverType():
        return UsbVendorBase

    def __init__(self, baseDrv, address, options=None, connect=False):
        Recorder.__init__(self)
        self.nextdata = b""
        UsbCommDriver.__init__(self)
        CommonMasterDriver.__init__(self, baseDrv, address, {} if options is None else options,
                                    connect, 0)
        UsbSerialMasterDriver.__init__(self, baseDrv, address, options, connect)
        try:
            self.connect(options, not connect)
        finally:
            if not connect and self.connected():
                self.disconnect(options, check=True)
        IoddBaseDriver.commonDrivers.addMasterDriver(self.address, self)

    # -- frames ----------------------------------------------------------------
    def _exchange(self, command, payload=b""):
        """One request and its answer's payload; None for no answer in time or
        an answer that is not the one asked for."""
        port = self.handle
        port.reset_input_buffer()
        port.write(frame(command, payload))
        head = port.read(3)
        if len(head) < 3 or head[0] != 0x7E or head[1] != command | 0x80:
            return None
        rest = port.read(head[2] + 1)
        if len(rest) < head[2] + 1 or (head[1] + head[2] + sum(rest[:-1])) & 0xFF != rest[-1]:
            return None
        return rest[:-1]

    def _request(self, command, payload=b"", noLock=False):
        if noLock:
            return self._exchange(command, payload)
        with self._threadLock:
            return self._exchange(command, payload)

    # -- hooks -----------------------------------------------------------------
    def getMasterInfo(self, noLock=False):
        self._log("getMasterInfo", noLock)
        payload = self._request(IDENTIFY, noLock=noLock)
        if payload is None:
            return None
        if not payload:
            return {}
        texts = [t.decode("ascii") for t in payload[5:].split(b"\0")[:4]]
        return {"Vendor ID": int.from_bytes(payload[:2], "big"),
                "Device ID": int.from_bytes(payload[2:5], "big"),
                "Vendor Name": texts[0], "Product Name": texts[1], "Product Code": texts[2],
                "Firmware Version": texts[3]}

    def _getNumPorts(self, options):
        self._log("_getNumPorts", options)
        n = self._request(PORTS)[0]
        self.numPorts = n
        self._portModes = [None] * n
        self._dioModes = [None] * n
        self._inspLevels = [None] * n
        self._portsActivated = [False] * n
        self._status = [0] * n

    def _readPortModes(self):
        self._log("_readPortModes")
        self._portModes = [IoddMasterDriver.Mode(m) for m in self._request(MODES)]

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self._log("_activatePorts", ports, options)
        chosen = range(self.numPorts) if ports is None else ports
        mask = bytes(1 if p in chosen else 0 for p in range(self.numPorts))
        self._request(ACTIVATE, mask, noLock)
        for p in chosen:
            self._portsActivated[p] = True

    def getPortConfig(self, port, noLock=False):
        self._log("getPortConfig", port, noLock)
        cq, dio = self._request(PORT_CONFIG, bytes([port]), noLock)
        self._portModes[port] = IoddMasterDriver.Mode(cq)
        self._dioModes[port] = IoddMasterDriver.DioMode(dio)
        return {"modeCQ": self._portModes[port], "modeDIO": self._dioModes[port]}

    def getPortMode(self, port, noLock=False):
        self._log("getPortMode", port, noLock)
        return self.getPortConfig(port, noLock)["modeCQ"]

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=None,
                      iolVer=None, inspLevel=None, vid=0, did=0, lastPort=True, noLock=False,
                      check=True):
        self._log("setPortConfig", port, pinCQ, pinDIO, lastPort, noLock)
        self._request(CONFIGURE, bytes([port, 0xFF if pinCQ is None else pinCQ,
                                        0xFF if pinDIO is None else pinDIO]), noLock)
        if pinCQ is not None:
            self._portModes[port] = IoddMasterDriver.Mode(pinCQ)
        if pinDIO is not None:
            self._dioModes[port] = IoddMasterDriver.DioMode(pinDIO)

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self._log("read", port, index, subIdx, stat, iodd, noLock)
        answer = self._request(ISDU_READ, bytes([port]) + index.to_bytes(2, "big")
                               + bytes([subIdx]), noLock)
        return answer[1:] if answer and answer[0] == 0 else None

    def write(self, port, index, subIdx, data, stat=None, iodd=None):
        self._log("write", port, index, subIdx, data, stat, iodd)
        return self._request(ISDU_WRITE, bytes([port]) + index.to_bytes(2, "big")
                             + bytes([subIdx]) + data)[0]

    def readProcessData(self, ports, stat, noLock=False):
        self._log("readProcessData", ports, stat, noLock)
        return self._request(PROCESS_DATA, bytes([ports]), noLock)

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        self._log("getDeviceInfo", ports)
        name = self.read(ports, 18)
        return {"productName": None if name is None else name.decode("ascii")}

    # -- framework steps not built yet -------------------------------------------
    def _setupEventTimer(self):
        self._log("_setupEventTimer", self._threadLock.locked())

    def _stopEventTimer(self, disconnect=False):
        self._log("_stopEventTimer", disconnect)

    def _removeEventOrder(self, port=None):
        if port is None:
            return self.eventOrder.popleft()
        self.eventOrder.remove(port)
        return port


class UsbVendorDevice(UsbSerial):
    """The test vendor's USB device driver."""

    @staticmethod
    def getBaseDriverType():
        return UsbVendorBase

    @staticmethod
    def getMasterDriverType():
        return UsbVendorMaster


class UsbVendorBase(SerialBaseDriver):
    """The test vendor's base driver; it looks for USB vendor ``usbvid`` and
    product ``usbpid`` (0: any)."""

    usbvid = (0x2843,)
    usbpid = 0

    @staticmethod
    def driverName():
        return "TEST-USB"

    @staticmethod
    def getMasterDriverType():
        return UsbVendorMaster

    def __init__(self, driverPaths=None, options=None, portNumbering=0):
        SerialBaseDriver.__init__(self, driverPaths, options, portNumbering)
        self._version, self._build, self._datum = VERSION
        self._active = True
        IoddBaseDriver.commonDrivers.addBaseDriver(self)

    def discover(self, address=None, options=None, match=None, info=None, noLock=False):
        return self._getSerialMasters(self.usbvid, self.usbpid, address, options, match, info,
                                      noLock)


def port_record(device, vid=0x2843, pid=0x0101, serial_number="S1", manufacturer=" TMG ",
                description="IO-Link USB", product="USB Master"):
    """A serial port as pyserial lists it; ``vid`` None: not a USB port."""
    port = ListPortInfo(device, skip_link_detection=True)
    port.vid, port.pid, port.serial_number = vid, pid, serial_number
    port.manufacturer, port.description, port.product = manufacturer, description, product
    return port
