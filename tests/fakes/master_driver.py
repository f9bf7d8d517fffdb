"""Master drivers: one object per master, at an ``address``, of a base-driver
family; the device drivers on its ports refer to it as their ``master``.

A master made with a ``registry`` registers there on construction (unless
``register`` is False) and as connected when it connects; ``disconnect``
unregisters it as connected, except when the registry itself takes the master
down (``removeDriverOrigin``). It answers the registry (``getBaseDriverType``,
``getMasterInfo``, ``connected``, ``disconnect``), the statistics and the
records (``baseDrv``, ``address``, ``driverName``) and the device status
(``isWrongDevice``).

``FrameworkMaster`` is a master on the framework's own class
(``IoddMasterDriver``) instead: it supplies only the operations that the
framework's bodies ask of a concrete master, and everything else is the
framework's. ``BareMaster`` supplies nothing at all. ``ScanMaster`` is a
vendor master on ``CommonMasterDriver`` with devices on some of its ports.
"""

from velmora.base._KorvaneBase import CommonMasterDriver, IoddMasterDriver

from fakes.base_driver import FakeBaseDriver
from fakes.journal import Recorder


class FakeMasterDriver(Recorder):
    """A master driver.

    - ``baseDrv``: an object of ``baseType`` of the master's own (made with
      ``portNumbering``); ``driverName()`` is its family's name.
    - ``info``: what ``getMasterInfo`` answers (journalled as
      ``("getMasterInfo", address)``); ``_masterInfo`` (``masterInfo``): the
      information already read, None until then.
    - ``_connected``: what ``connected()`` answers; ``connect()`` sets it.
    - ``wrong``: what ``isWrongDevice(iodd)`` answers; ``wrongError``: raised
      there instead when set.
    """

    def __init__(self, registry=None, journal=None, address="192.168.0.10",
                 baseType=FakeBaseDriver, info=None, masterInfo=None, register=True,
                 portNumbering=0, wrong=False, wrongError=None):
        super().__init__(journal)
        self.registry = registry
        self.address = address
        self.baseDrv = baseType(portNumbering=portNumbering)
        self.info = info if info is not None else {}
        self._masterInfo = masterInfo
        self._connected = False
        self.wrong = wrong
        self.wrongError = wrongError
        if registry is not None and register:
            registry.addMasterDriver(address, self)

    def driverName(self):
        return self.baseDrv.driverName()

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def getMasterInfo(self):
        self._log("getMasterInfo", self.address)
        return self.info

    def connected(self):
        return self._connected

    def connect(self):
        self._connected = True
        self.registry.addActiveMasterDriver(self.address, self)

    def disconnect(self, options=None, force=False, removeDriverOrigin=False):
        self._log("master.disconnect", self.address, options, force, removeDriverOrigin)
        self._connected = False
        if not removeDriverOrigin:
            self.registry.removeActiveMasterDriver(self.address, force)

    def isWrongDevice(self, iodd):
        self._log("isWrongDevice", iodd)
        if self.wrongError is not None:
            raise self.wrongError
        return self.wrong


class BareMaster(IoddMasterDriver):
    """A master class that supplies nothing: every abstract operation stays
    abstract."""


class FrameworkMaster(IoddMasterDriver, Recorder):
    """A concrete master on ``IoddMasterDriver``, made with the framework's
    constructor arguments (``baseDrv`` default: a ``FakeBaseDriver``), then the
    answers it gives:

    - ``driverName()``: "Fake-Master"; ``getBaseDriverType()``: the class of
      its ``baseDrv``;
    - ``getPortMode(port)``: ``portModes[port]``, journalled as
      ``("getPortMode", port)``;
    - ``getMasterInfo()``: ``info``, journalled as ``("getMasterInfo",)``.
    """

    @staticmethod
    def driverName():
        return "Fake-Master"

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def __init__(self, baseDrv=None, address="192.168.0.20", options=None, connect=False,
                 journal=None, portModes=None, info=None):
        super().__init__(FakeBaseDriver() if baseDrv is None else baseDrv, address, options,
                         connect)
        Recorder.__init__(self, journal)
        self.portModes = dict(portModes or {})
        self.info = info

    def getPortMode(self, port, noLock=False):
        self._log("getPortMode", port)
        return self.portModes[port]

    def getMasterInfo(self):
        self._log("getMasterInfo")
        return self.info


def page1(vid, did, isdu=True):
    """The decoded Direct Parameter page 1 of a device: vendor and device ID
    and whether it supports ISDU."""
    return {"Vendor ID": vid, "Device ID": did, "IO-Link Version ID": "1.1",
            "Master Cycle Time": 0, "Min Cycle Time": 2.3, "Process Data Input Length": 2,
            "Process Data Output Length": 0,
            "Frame Capability": {"IsduSupport": 1 if isdu else 0}}


class ScanMaster(CommonMasterDriver, Recorder):
    """A vendor master on ``CommonMasterDriver`` with ``numPorts`` ports, made
    with the common constructor; ``options`` is handed on as given.

    - ``devices``: ``{port: (page1, ident)}``: the decoded page 1 of the
      device on the port (see ``page1``) and what ``getDeviceInfo`` answers
      for it.
    - ``name``: what ``driverName()`` answers (default "Fake-Master");
      ``_masterInfo``: ``masterInfo`` (default: only a "Product Name").
    - ``_activatePorts(ports, options)``: journalled; answers ``activated``
      when given, else the ports selected (None: all ports).
    - ``readPage1(port, ...)``: journalled as ``("readPage1", port, noneIfException)``;
      the page 1 of the port's device and three further values, or four
      Nones for a port without a device.
    - ``getDeviceInfo(port, identIndexes)``: journalled; the device's ident.
    """

    def __init__(self, numPorts=4, devices=None, name="Fake-Master", masterInfo=None,
                 options=None, baseDrv=None, address="192.168.0.30", journal=None,
                 activated=None):
        super().__init__(FakeBaseDriver() if baseDrv is None else baseDrv, address,
                         {} if options is None else options, False, numPorts)
        Recorder.__init__(self, journal)
        self.devices = dict(devices or {})
        self.name = name
        self._masterInfo = {"Product Name": "AL1350"} if masterInfo is None else masterInfo
        self.activated = activated

    def driverName(self):
        return self.name

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def _activatePorts(self, ports, options):
        self._log("_activatePorts", ports, options)
        if self.activated is not None:
            return self.activated
        return list(range(self.numPorts)) if ports is None else list(ports)

    def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
        self._log("readPage1", port, noneIfException)
        if port not in self.devices:
            return None, None, None, None
        return self.devices[port][0], 2, 0, 2.3

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        self._log("getDeviceInfo", ports, identIndexes)
        return self.devices[ports][1]
