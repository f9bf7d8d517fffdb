"""Stand-ins for drivers as the statistics registry sees them.

A base-driver class answers the static ``driverName()``; a master driver has
``baseDrv`` and ``address`` and answers its family's name; a device driver has
``baseDrv``, ``master`` and ``port`` (having ``master`` is what marks it as a
device driver) and answers the name of its family's base driver.
"""


class FakeBaseDriver:
    """Base driver; subclasses made by :func:`base_driver` name themselves."""

    @staticmethod
    def driverName():
        raise NotImplementedError


def base_driver(name):
    """A base-driver class whose ``driverName()`` answers `name`."""
    return type(f"{name}Base", (FakeBaseDriver,), {"driverName": staticmethod(lambda: name)})


class FakeMaster:
    def __init__(self, baseDrv, address):
        self.baseDrv = baseDrv
        self.address = address

    def driverName(self):
        return self.baseDrv.driverName()


class FakeDevice:
    def __init__(self, master, port):
        self.baseDrv = master.baseDrv
        self.master = master
        self.port = port

    def driverName(self):
        return self.baseDrv.driverName()


SimBase = base_driver("Sim")
TmgBase = base_driver("TMG-IP")
IfmBase = base_driver("IFM-IP")

# The ordered list of driver classes the registry is built over.
DRIVERS = [SimBase, TmgBase, IfmBase]


def master(baseCls, address):
    return FakeMaster(baseCls(), address)


def device(baseCls, address, port):
    return FakeDevice(master(baseCls, address), port)
