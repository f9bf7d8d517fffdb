"""Set-up of the simulator tests: each test runs with a driver registry of its
own, the global statistics that hand every device its statistics object, and
the simulator's serial counter of masters back at 0."""

import pytest

from fakes.base_driver import DRIVERS, sim_base_class
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P


@pytest.fixture(autouse=True)
def registry(driver_registry):
    return driver_registry


@pytest.fixture(autouse=True)
def stats(monkeypatch):
    """The global statistics, as the vendor module's set-up makes them."""
    s = Brandolt.Statistics(DRIVERS)
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", s)
    return s


@pytest.fixture(autouse=True)
def serials(monkeypatch):
    """The masters of a test are numbered from 1."""
    monkeypatch.setattr(P.SimBaseDriver, "_masterSerial", 0)


@pytest.fixture
def base():
    """An open base driver of the simulator family; closed after the test."""
    drv = sim_base_class()()
    yield drv
    if drv._active:
        drv.close()
