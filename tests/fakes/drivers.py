"""Recording fakes of base, master and device drivers, and of the front-end
objects the driver registry keeps.

Every fake writes what is done to it into a shared ``Journal`` (a list of
tuples), so a test can check which calls happened and in which order across
all objects, the registry's debug lines included (a ``RecordingLogger`` made
with that journal).

The fakes register and unregister themselves the way the real drivers do:
a base driver registers in its constructor and, when closed, clears
``_active`` and removes itself from the registry; a master registers in its
constructor and when it connects; a device driver registers its port when it
connects and unregisters it (with ``force`` None) from its own
``disconnect``.
"""

from types import SimpleNamespace


def front_end(logger):
    """The front end's main object as the registry sees it."""
    return SimpleNamespace(_logger=logger)


class FakeBaseDriver:
    """A base driver. Make one class per driver name with ``base_class``."""

    _name = "Fake"

    @classmethod
    def driverName(cls):
        return cls._name

    def __init__(self, registry, journal, register=True):
        self.registry = registry
        self.journal = journal
        self._active = True
        if register:
            registry.addBaseDriver(self)

    def close(self):
        self.journal.append(("close", self.driverName()))
        self._active = False
        if self.registry.checkBaseDriverActive(type(self)):
            self.registry.removeBaseDriver(type(self), force=True)


def base_class(name="Fake"):
    """A fresh base-driver class whose ``driverName()`` is ``name``."""
    return type("Fake" + name.replace("-", ""), (FakeBaseDriver,), {"_name": name})


class FakeMasterDriver:
    """A master driver of the base-driver class ``baseType``."""

    def __init__(self, registry, journal, address, baseType, name="Fake", info=None,
                 register=True):
        self.registry = registry
        self.journal = journal
        self.address = address
        self.baseType = baseType
        self.name = name
        self.info = info if info is not None else {}
        self._masterInfo = None
        self._connected = False
        if register:
            registry.addMasterDriver(address, self)

    def driverName(self):
        return self.name

    def getBaseDriverType(self):
        return self.baseType

    def getMasterInfo(self):
        self.journal.append(("getMasterInfo", self.address))
        return self.info

    def connected(self):
        return self._connected

    def connect(self):
        self._connected = True
        self.registry.addActiveMasterDriver(self.address, self)

    def disconnect(self, options=None, force=False, removeDriverOrigin=False):
        self.journal.append(("master.disconnect", self.address, options, force,
                             removeDriverOrigin))
        self._connected = False
        if not removeDriverOrigin:
            self.registry.removeActiveMasterDriver(self.address, force)


class FakeDeviceDriver:
    """A device (port) driver on ``port`` of the master at ``address``."""

    def __init__(self, registry, journal, address, port, iodd=None, unregister=True):
        self.registry = registry
        self.journal = journal
        self.address = address
        self.port = port
        self._connectediodd = iodd
        self._connected = False
        self.unregister = unregister
        self.connectedCalls = 0

    def connected(self):
        self.connectedCalls += 1
        return self._connected

    def connect(self):
        self._connected = True
        self.registry.addPort(self.address, self.port, self)

    def disconnect(self):
        self.journal.append(("device.disconnect", self.address, self.port))
        self._connected = False
        if self.unregister:
            self.registry.removePort(self.address, self.port, force=None)


class FrontEndDevice:
    """The front end's device object: the fields renaming updates."""

    def __init__(self, address, port):
        self._port = (address, port)
        self._device = SimpleNamespace(_address=address)


class FrontEndMaster:
    """The front end's master object: its master driver and address."""

    def __init__(self, master, address=None):
        self._master = master
        self.address = master.address if address is None else address
