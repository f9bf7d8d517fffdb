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
"""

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
