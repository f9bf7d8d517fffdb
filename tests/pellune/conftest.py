"""Set-up of the simulator tests: each test runs with a driver registry of its
own, the global statistics that hand every device its statistics object, and
the simulator's serial counter of masters back at 0; no thread that a test
starts may outlive it. Devices answering ISDU requests come from
``make_device``."""

import threading

import pytest

from fakes.base_driver import DRIVERS, sim_base_class
from fakes.frontend import FakeSimIodd
from fakes.master_driver import sim_master_classes
from fakes.threads import started_since, still_running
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
    """Every thread started during the test ends once the test is over (a
    thread that does not end fails it)."""
    before = set(threading.enumerate())
    yield
    assert still_running(started_since(before)) == []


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


# -- devices answering ISDU requests -------------------------------------------------

class _IsduRecorder:
    """What the ISDU tests see of the commands and of the BLOB channel, kept
    in ``commands``: each system and data-storage command is recorded and
    then carried out by the device core itself; the channel is reduced to a
    recorder that answers ``b"\\x10\\x00\\x00\\x00\\x00"`` to every read and
    takes any write, so that the ISDU tests see the hand-over to the channel
    and not the channel's own rules (those have tests of their own)."""

    def _execSysCmd(self, cmd):
        self.__dict__.setdefault("commands", []).append(("system", cmd))
        P.SimCore._execSysCmd(self, cmd)

    def _execDsCmd(self, cmd):
        self.__dict__.setdefault("commands", []).append(("data storage", cmd))
        P.SimCore._execDsCmd(self, cmd)

    def _readBlobCh(self):
        self.__dict__.setdefault("commands", []).append(("blob read",))
        return b"\x10\x00\x00\x00\x00"

    def _writeBlobCh(self, data):
        self.__dict__.setdefault("commands", []).append(("blob write", data))
        return 0


def isdu_core_class():
    """``SimCore`` with the recorders above."""
    members = {name: _IsduRecorder.__dict__[name]
               for name in ("_execSysCmd", "_execDsCmd", "_readBlobCh", "_writeBlobCh")}
    return type("SimCore", (P.SimCore,), members)


@pytest.fixture
def make_device(base):
    """make_device(iodd=None, master=None, port=1, **kw): a device core
    answering ISDU requests, of ``iodd`` (a ``FakeSimIodd(**kw)`` unless
    given), plugged to ``master`` at ``port`` when a master is given."""
    cls = isdu_core_class()

    def make(iodd=None, master=None, port=1, **kw):
        iodd = FakeSimIodd(**kw) if iodd is None else iodd
        core = cls(None, None, iodd, base)
        if master is not None:
            core.master, core.port, core._pluggedin = master, port, True
        return core
    return make


@pytest.fixture
def device(make_device):
    """``make_device()``: a device core of a ``FakeSimIodd`` made without
    arguments, at no master (a test module may name its own)."""
    return make_device()
