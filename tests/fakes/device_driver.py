"""Device drivers: one object per connected port of a master, holding the
front end's per-device object of that port.

A device driver registers its port when it connects and, from its own
``disconnect``, unregisters it again (with ``force`` None; ``unregister``
False leaves that to the caller). Made with a ``master``, it takes the
master's address and answers the statistics' questions through it
(``baseDrv``, ``driverName``); having ``master`` is what marks a device
driver there.

``vendor_device(base)`` is the other kind: the real device driver class
``base`` of _KorvaneBase (``CommonDrv`` unless given) completed with what a
vendor's device driver supplies, for testing the real class.

``FakeSim`` is a simulated device driver reduced to what a simulated master
asks of the device at one of its ports, with its device model ``core``
(``FakeSimModel``); ``attach_sim(master, port)`` attaches one at a port of a
simulation master driver, as the master driver's own attach does.
``make_sim(master, port)`` makes a real simulated device driver instead, with
the links the front end gives its per-device object.
"""

from velmora.base import Brandolt

from fakes.base_driver import TmgBase
from fakes.journal import Recorder


class FakeDeviceDriver(Recorder):
    """A device driver on ``port`` of the master at ``address``.

    - ``_connectediodd`` (``iodd``): the front end's per-device object.
    - ``_connected``: what ``connected()`` answers; ``connectedCalls`` counts
      the questions.
    - ``pdInvalid``: what ``getStatusPdInvalid()`` answers; ``pdError``: raised
      there instead when set.
    - ``disconnectOptions``: the options of each ``disconnect`` call, in order.
    """

    def __init__(self, registry=None, journal=None, address=None, port=0, iodd=None,
                 unregister=True, master=None, pdInvalid=0, pdError=None):
        super().__init__(journal)
        self.registry = registry
        self.master = master
        self.address = master.address if master is not None else address
        self.port = port
        self._connectediodd = iodd
        self._connected = False
        self.unregister = unregister
        self.connectedCalls = 0
        self.pdInvalid = pdInvalid
        self.pdError = pdError
        self.disconnectOptions = []

    @property
    def baseDrv(self):
        return self.master.baseDrv

    def driverName(self):
        return self.master.driverName()

    def connected(self):
        self.connectedCalls += 1
        return self._connected

    def connect(self):
        self._connected = True
        self.registry.addPort(self.address, self.port, self)

    def disconnect(self, options=None, iodd=None):
        self._log("device.disconnect", self.address, self.port)
        self.disconnectOptions.append(options)
        self._connected = False
        if self.unregister:
            self.registry.removePort(self.address, self.port, force=None)

    def getStatusPdInvalid(self):
        self._log("getStatusPdInvalid")
        if self.pdError is not None:
            raise self.pdError
        return self.pdInvalid


def vendor_device(base=None, baseType=TmgBase):
    """A vendor's device driver class derived from ``base`` (``CommonDrv``
    unless given), of the family ``baseType``:

    - ``connected()`` answers ``_connected``, as the vendors' drivers do;
    - ``_updateTimeout(minTimeout)`` keeps each request in ``timeouts`` and
      raises its master's ``timeout`` to at least ``minTimeout``;
    - ``getBaseDriverType()`` is ``baseType``.
    """
    if base is None:
        from velmora.base._KorvaneBase import CommonDrv as base

    class VendorDevice(base):
        def __init__(self, master, port, iodd, baseDrv=None):
            super().__init__(master, port, iodd, baseDrv)
            self.timeouts = []

        def connected(self):
            return self._connected

        def _updateTimeout(self, minTimeout):
            self.timeouts.append(minTimeout)
            self.master.timeout = max(self.master.timeout, minTimeout)

        @staticmethod
        def getBaseDriverType():
            return baseType

    return VendorDevice


class FakeSimModel(Recorder):
    """The device model (``core``) of a simulated device, as a simulated master
    sees it.

    - ``vendorId``, ``deviceId``, ``pdInByteLength``, ``pdOutByteLength``: the
      device's identity and process-data lengths in bytes.
    - ``_valid``: its validity flag (a removed device is invalid).
    - ``_connected``: what ``connected()`` answers; ``pdInvalid``: what
      ``getStatusPdInvalid()`` answers; ``info``: what
      ``getDeviceInfo(identIndexes)`` answers.
    - ``read(index, subIdx)`` and ``write(index, subIdx, data)``: journalled;
      ``errors[(index, subIdx)]`` is raised when set, else ``read`` answers
      ``answers.get((index, subIdx))`` and ``write`` answers 0.
    - ``_checkActiveConnection(force)``: journalled; refuses as the real
      model does while connected, unless ``force``.
    """

    def __init__(self, vendorId=0x0138, deviceId=0x123456, pdInByteLength=2, pdOutByteLength=1,
                 connected=False, pdInvalid=False, info=None, answers=None, errors=None,
                 journal=None):
        super().__init__(journal)
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.pdInByteLength = pdInByteLength
        self.pdOutByteLength = pdOutByteLength
        self._valid = True
        self._connected = connected
        self.pdInvalid = pdInvalid
        self.info = {} if info is None else info
        self.answers = dict(answers or {})
        self.errors = dict(errors or {})

    def connected(self):
        return self._connected

    def read(self, index, subIdx=0):
        self._log("read", index, subIdx)
        if (index, subIdx) in self.errors:
            raise self.errors[(index, subIdx)]
        return self.answers.get((index, subIdx))

    def write(self, index, subIdx, data):
        self._log("write", index, subIdx, data)
        if (index, subIdx) in self.errors:
            raise self.errors[(index, subIdx)]
        return 0

    def getStatusPdInvalid(self):
        self._log("getStatusPdInvalid")
        return self.pdInvalid

    def _checkActiveConnection(self, force):
        self._log("_checkActiveConnection", force)
        if self._connected and not force:
            raise Brandolt.QuenlixException("Simulation device has active connection")

    def getDeviceInfo(self, identIndexes=None):
        self._log("getDeviceInfo", identIndexes)
        return self.info


class FakeSim(Recorder):
    """A simulated device driver on ``port``: its model ``core`` (a
    ``FakeSimModel``), its front-end object ``iodd`` (a ``FakeSimIodd``) and,
    once attached, its ``master``. ``connected()`` is its model's,
    ``pluggedin()`` whether it has a master; ``disconnect()`` (journalled)
    clears its model's connection."""

    def __init__(self, port, iodd=None, core=None, journal=None):
        from fakes.frontend import FakeSimIodd

        super().__init__(journal)
        self.port = port
        self.iodd = FakeSimIodd() if iodd is None else iodd
        self.core = FakeSimModel() if core is None else core
        self.master = None

    def connected(self):
        return self.core.connected()

    def pluggedin(self):
        return self.master is not None

    def disconnect(self, options=None, iodd=None):
        self._log("disconnect", options, iodd)
        self.core._connected = False


def attach_sim(master, port, iodd=None, **model):
    """A ``FakeSim`` attached at ``port`` of the simulation master driver
    ``master``, as the master driver's attach does it: the master's core lists
    the driver and its front-end object under the port, and the front-end
    object knows the device model (``_dev``), the driver (``_simdrv``) and the
    master core (``_mastercore``). ``model``: the ``FakeSimModel``'s
    arguments."""
    sim = FakeSim(port, iodd, FakeSimModel(**model))
    core = master.core
    core._simDeviceDrivers[port] = sim
    core._simDevices[port] = sim.iodd
    sim.master = sim.core.master = master
    sim.iodd._dev, sim.iodd._simdrv, sim.iodd._mastercore = sim.core, sim, core
    return sim


def make_sim(master, port, iodd=None, baseDrv=None, **kw):
    """A real simulated device driver (``_Pellune.Sim``) of ``iodd`` (a
    ``FakeSimIodd(**kw)`` unless given) on ``port`` of ``master`` (None:
    unplugged; ``baseDrv`` then names the simulator's base driver). Its
    per-device object gets the links the front end gives it: the driver
    (``_simdrv``), its device model (``_dev``) and the master core
    (``_mastercore``)."""
    from fakes.frontend import FakeSimIodd
    from velmora.base import _Pellune

    iodd = FakeSimIodd(**kw) if iodd is None else iodd
    sim = _Pellune.Sim(master, port, iodd, baseDrv)
    iodd._simdrv, iodd._dev = sim, sim.core
    iodd._mastercore = master.core if master is not None else None
    return sim
