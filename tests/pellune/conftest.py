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


# -- devices answering ISDU requests -------------------------------------------------

class _CommandStandIns:
    """The system and data-storage commands and the BLOB channel reduced to
    what the ISDU tests need, kept in ``commands``: a command the description
    does not list is refused; 128 resets; 3 starts a block download, 4 ends
    it (refused while none is open) and commits; data-storage command 1
    starts an upload, 2 ends it (refused while none is open). The channel
    answers ``b"\\x10\\x00\\x00\\x00\\x00"`` and takes any write."""

    def _execSysCmd(self, cmd):
        self.__dict__.setdefault("commands", []).append(("system", cmd))
        state = P.SimCore.ParamState
        if cmd not in self.iodd._getValues(2):
            raise Brandolt.IOLinkException("Function not available", self.iodd)
        if cmd == 128:
            self._reset()
        elif cmd == 3:
            self._blockparamState = state.DOWNLOAD
            self._blockWriteData.clear()
        elif cmd == 4:
            if self._blockparamState == state.INACTIVE:
                raise Brandolt.IOLinkException("Function temporarily unavailable", self.iodd)
            self._blockparamState = state.INACTIVE
            self.data.update(self._blockWriteData)
            self._blockWriteData.clear()

    def _execDsCmd(self, cmd):
        self.__dict__.setdefault("commands", []).append(("data storage", cmd))
        state = P.SimCore.ParamState
        if cmd not in self.iodd._getValues(3, 1):
            raise Brandolt.IOLinkException("Function not available", self.iodd)
        if cmd == 1:
            self._dsState = state.UPLOAD
        elif cmd == 2:
            if self._dsState == state.INACTIVE:
                raise Brandolt.IOLinkException("Function temporarily unavailable", self.iodd)
            self._dsState = state.INACTIVE

    def _readBlobCh(self):
        self.__dict__.setdefault("commands", []).append(("blob read",))
        return b"\x10\x00\x00\x00\x00"

    def _writeBlobCh(self, data):
        self.__dict__.setdefault("commands", []).append(("blob write", data))
        return 0


_PROBES = {"_execSysCmd": (0,), "_execDsCmd": (0,), "_readBlobCh": (), "_writeBlobCh": (b"",)}


def _placeholder(name):
    """Whether the device core's operation ``name`` still only raises
    NotImplementedYet."""
    try:
        getattr(P.SimCore, name)(None, *_PROBES[name])
    except Brandolt.NotImplementedYet:
        return True
    except Exception:
        pass
    return False


def isdu_core_class():
    """``SimCore`` with a stand-in for each of the operations above that is
    still a placeholder (none once they have landed)."""
    members = {name: _CommandStandIns.__dict__[name] for name in _PROBES if _placeholder(name)}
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
