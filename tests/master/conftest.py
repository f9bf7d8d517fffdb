"""Set-up of the master driver tests: each test gets a registry of its own
in place of the process-wide one, and the base driver's lock factory."""

import threading

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K


class AskedRegistry(Brandolt.CommonDriverManager):
    """The driver registry, noting each address it is asked about in
    ``asked``."""

    def __init__(self):
        super().__init__()
        self.asked = []

    def checkMasterDriver(self, address):
        self.asked.append(address)
        return super().checkMasterDriver(address)


@pytest.fixture(autouse=True)
def registry(monkeypatch):
    """A fresh registry installed as the one every master driver asks."""
    reg = AskedRegistry()
    monkeypatch.setattr(K.IoddBaseDriver, "commonDrivers", reg)
    return reg


@pytest.fixture(autouse=True)
def lock_factory(monkeypatch):
    """The base driver's lock factory: the driver's own where it has one,
    otherwise plain locks as it would hand out."""
    if not hasattr(K.IoddBaseDriver, "getThreadingLock"):
        monkeypatch.setattr(K.IoddBaseDriver, "getThreadingLock", staticmethod(threading.Lock),
                            raising=False)
