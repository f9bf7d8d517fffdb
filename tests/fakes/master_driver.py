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
framework's. ``BareMaster`` supplies nothing at all.
"""

from velmora.base._KorvaneBase import IoddMasterDriver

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

    Made with ``ports``, it has that many ports with their caches sized (every
    entry None: not read yet), and it answers what the framework asks of a
    master about ports and devices; each journals ``(name, *arguments)``:

    - ``getPortConfig(port)``: fills the port's cache entries from
      ``portConfigs[port]``, a triple (mode, DIO mode, inspection identity),
      when there is one;
    - ``setPortConfig(...)``: journals every argument, by name after ``port``;
    - ``read(port, index, subIdx, stat, iodd, noLock)``: ``pages.get(port)``;
    - ``_getWrongDeviceInfo(port)``: ``wrongDevice.get(port)``.

    An exception set in ``errors`` under an operation's name is raised there
    instead (after the journal entry).
    """

    @staticmethod
    def driverName():
        return "Fake-Master"

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def __init__(self, baseDrv=None, address="192.168.0.20", options=None, connect=False,
                 journal=None, portModes=None, info=None, ports=0, portConfigs=None,
                 pages=None, wrongDevice=None, errors=None):
        super().__init__(FakeBaseDriver() if baseDrv is None else baseDrv, address, options,
                         connect)
        Recorder.__init__(self, journal)
        self.portModes = dict(portModes or {})
        self.info = info
        if ports:
            self.numPorts = ports
            self._portModes, self._dioModes, self._inspLevels = \
                [None] * ports, [None] * ports, [None] * ports
        self.portConfigs = dict(portConfigs or {})
        self.pages = dict(pages or {})
        self.wrongDevice = dict(wrongDevice or {})
        self.errors = dict(errors or {})

    def _call(self, name, *args):
        self._log(name, *args)
        if name in self.errors:
            raise self.errors[name]

    def getPortMode(self, port, noLock=False):
        self._log("getPortMode", port)
        return self.portModes[port]

    def getMasterInfo(self):
        self._log("getMasterInfo")
        return self.info

    def getPortConfig(self, port):
        self._call("getPortConfig", port)
        if port in self.portConfigs:
            mode, dioMode, identity = self.portConfigs[port]
            self._portModes[port], self._dioModes[port] = mode, dioMode
            self._inspLevels[port] = identity

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED,
                      iolVer=IoddMasterDriver.IolVersion.IOL_11,
                      inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0,
                      lastPort=True, noLock=False, check=True):
        self._call("setPortConfig", port, dict(
            pinCQ=pinCQ, pinDIO=pinDIO, inBytes=inBytes, outBytes=outBytes, dsCfg=dsCfg,
            iolVer=iolVer, inspLevel=inspLevel, vid=vid, did=did, lastPort=lastPort,
            noLock=noLock, check=check))

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self._call("read", port, index, subIdx, stat, iodd, noLock)
        return self.pages.get(port)

    def _getWrongDeviceInfo(self, port):
        self._call("_getWrongDeviceInfo", port)
        return self.wrongDevice.get(port)
