"""Set-up of the simulator tests: each test runs with a driver registry of its
own, the global statistics that hand every device its statistics object, and
the simulator's serial counter of masters back at 0; no thread that a test
starts may outlive it."""

import threading

import pytest

from fakes.base_driver import DRIVERS, sim_base_class
from fakes.master_driver import sim_master_classes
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


@pytest.fixture(autouse=True)
def no_stray_threads():
    """Every thread started during the test has ended (within a few seconds)
    when the test is over."""
    before = set(threading.enumerate())
    yield
    started = [t for t in threading.enumerate() if t not in before]
    for t in started:
        t.join(timeout=5)
    assert [t for t in started if t.is_alive()] == []


@pytest.fixture
def sim_classes(monkeypatch):
    """The module's simulated master core and driver, completed with the
    master framework's operations that have not landed yet, in place of its
    own: the simulator's base driver makes its masters by these names."""
    core, driver = sim_master_classes()
    monkeypatch.setattr(P, "SimMasterCore", core)
    monkeypatch.setattr(P, "SimMasterDriver", driver)
    return core, driver


@pytest.fixture
def sim(sim_classes):
    """The simulator's base driver with its default options (one master
    "sim" of 16 ports); closed after the test."""
    drv = P.SimBaseDriver()
    yield drv
    if drv._active:
        drv.close()


@pytest.fixture
def master(sim):
    """The master "sim" of the simulator's base driver, not connected."""
    return sim.getMaster("sim")
