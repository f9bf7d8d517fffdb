"""Base drivers: the driver families that masters belong to. The registry
keeps one base-driver object per family and goes by its class.

``base_class(name)`` makes a fresh class whose ``driverName()`` answers
``name``; ``SimBase``, ``TmgBase`` and ``IfmBase`` are three such families,
``DRIVERS`` lists them in the order a driver list would.

A base driver made with a ``registry`` registers there, as a real one does in
its constructor. ``close()`` journals ``("close", name)``, clears ``_active``
and, while the registry still lists the driver, removes it (with ``force``),
as the real drivers' own ``close`` does.

``isValid()`` answers ``_active``; ``getDriverInfo()`` answers the version
record (``base_class(name, version, build, datum)``) and, like a real base
driver without one, fails with "No info for driver: " and the name.
"""

from fakes.journal import Recorder


class FakeBaseDriver(Recorder):
    """A base driver of the family "Fake"; ``portNumbering`` says whether its
    masters count ports from 1."""

    _name = "Fake"
    _version = _build = _datum = None

    @classmethod
    def driverName(cls):
        return cls._name

    def __init__(self, registry=None, journal=None, portNumbering=0):
        super().__init__(journal)
        self.registry = registry
        self.portNumbering = portNumbering
        self._active = True
        if registry is not None:
            registry.addBaseDriver(self)

    def isValid(self):
        return self._active

    def getDriverInfo(self):
        self._log("getDriverInfo")
        if self._version is None:
            raise RuntimeError("No info for driver: " + self.driverName())
        return {"name": self.driverName(), "version": self._version, "build": self._build,
                "date": self._datum}

    def close(self):
        self._log("close", self.driverName())
        self._active = False
        if self.registry.checkBaseDriverActive(type(self)):
            self.registry.removeBaseDriver(type(self), force=True)


def base_class(name="Fake", version=None, build=None, datum=None):
    """A fresh base-driver class whose ``driverName()`` is ``name``, with the
    version record ``version``, ``build``, ``datum``."""
    return type("Fake" + name.replace("-", ""), (FakeBaseDriver,),
                {"_name": name, "_version": version, "_build": build, "_datum": datum})


SimBase = base_class("Sim")
TmgBase = base_class("TMG-IP")
IfmBase = base_class("IFM-IP")

DRIVERS = [SimBase, TmgBase, IfmBase]
