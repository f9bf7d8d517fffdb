"""The master driver's state and construction: attributes, the one-driver-
per-address rule, the event period bounds, and the small services every
master offers (driver information, IO-Link state, cached master
information, the lock check, per-port statistics)."""

import threading
import time
from collections import deque

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.base_driver import DRIVERS, TmgBase, iodd_base_class
from fakes.master_driver import BareMaster as Bare, FrameworkMaster
from fakes.threads import held_by_another_thread

Mode = K.IoddMasterDriver.Mode
LOCK = object()  # stands for "a lock from the base driver's factory"


def empty(kind):
    return lambda v: type(v) is kind and len(v) == 0


# Every instance attribute in the order the constructor sets it, with its
# initial value (or a test of it) for a master made without options.
ATTRIBUTES = [
    ("_connected", False), ("_cachedBridge", None), ("baseDrv", "baseDrv"),
    ("address", None), ("mac", None), ("numPorts", 0), ("_masterInfo", None),
    ("_inspLevels", empty(list)), ("_portModes", empty(list)), ("_dioModes", empty(list)),
    ("_dioPorts", empty(list)), ("_nConnErr", 0), ("_reconnectRunning", False),
    ("commands", None), ("_threadLock", LOCK), ("_commThreadLock", None),
    ("_eventCallback", None), ("_eventCallbacks", None), ("_eventCollectionSizes", 10),
    ("_eventCollections", None), ("eventCollectionOrder", empty(deque)),
    ("eventCollectionFifo", None), ("_eventTimer", None), ("_eventTimerCbActive", False),
    ("_waitEvents", empty(dict)), ("_waitEventRets", empty(dict)),
    ("eventOrder", empty(deque)), ("_lastEventCheckTime", "now"), ("_eventCheckPeriod", 0.5),
    ("_pdTimer", None), ("_pdIodd", None), ("_pdFile", None), ("_pdTimeFormat", ""),
    ("_pdWriter", None), ("_pdInitialTime", None), ("_pdStartTime", None),
    ("_pdSampleTimeMs", None), ("_pdTimedReading", False), ("_pdStreamReadNamedValues", None),
    ("_pdPlot", None), ("_pdCallback", None), ("_pdErrors", 0), ("_pdPort", None),
    ("_pdDelta", None), ("_pdTable", None), ("_pdMaxNum", 0), ("_plotCanvas", empty(dict)),
    ("_plotRoot", None), ("_plotUpdateTimer", None), ("_plotThread", None),
    ("_plotDataAvail", False), ("_plotQueues", empty(dict)), ("_plotPending", empty(deque)),
    ("_plotCategories", empty(dict)),
    ("_plotMutex", LOCK), ("_plotCbAct", False), ("stat", None),
]


@pytest.fixture
def locks(monkeypatch):
    """The base driver's lock factory, handing out recognisable locks."""
    made = []

    def getThreadingLock():
        made.append(threading.Lock())
        return made[-1]

    monkeypatch.setattr(K.IoddBaseDriver, "getThreadingLock", staticmethod(getThreadingLock))
    return made


def test_attributes_in_order_with_their_initial_values(locks):
    base = TmgBase()
    before = time.time()
    m = Bare(base, None)
    after = time.time()
    assert list(vars(m)) == [name for name, _ in ATTRIBUTES]
    assert len(locks) == 2 and m._threadLock is locks[0] and m._plotMutex is locks[1]
    for name, expected in ATTRIBUTES:
        value = getattr(m, name)
        if expected is LOCK:
            continue
        if expected == "baseDrv":
            assert value is base
        elif expected == "now":
            assert before <= value <= after
        elif callable(expected):
            assert expected(value), name
        else:
            assert value == expected and type(value) is type(expected), name


def test_masters_share_no_mutable_state():
    a, b = Bare(None, None), Bare(None, None)
    for name, expected in ATTRIBUTES:
        if callable(expected) or expected is LOCK:
            assert getattr(a, name) is not getattr(b, name), name


def test_address_and_mac_from_a_discovered_master_record(asked):
    record = K.IoddMasterBridge(TmgBase(), "10.0.0.5", "00:11:22:33:44:55", 1, 2, "n", "v",
                                "p", "c", "f", "s")
    m = FrameworkMaster(address=record)
    assert (m.address, m.mac, m._cachedBridge) == ("10.0.0.5", "00:11:22:33:44:55", record)
    assert m._cachedBridge is record and asked == ["10.0.0.5"]
    m = FrameworkMaster(address="10.0.0.6")
    assert (m.address, m.mac, m._cachedBridge) == ("10.0.0.6", None, None)


def test_construction_neither_connects_nor_registers(registry):
    m = FrameworkMaster(address="10.0.0.5", connect=True)
    assert m._connected is False and m.connected() is False
    assert registry.getMasterAddresses() == []


def test_second_driver_for_a_registered_address_is_refused(registry):
    registry.addBaseDriver(TmgBase())
    first = FrameworkMaster(baseDrv=TmgBase(), address="10.0.0.5")
    registry.addMasterDriver("10.0.0.5", first)
    with pytest.raises(Brandolt.DriverException) as err:
        FrameworkMaster(address="10.0.0.5")
    assert str(err.value) == 'Fake-Master master already active for "10.0.0.5"'
    assert err.value.code == -1
    assert registry.getMasterDriver("10.0.0.5") is first
    # a record of a registered master is refused alike
    record = K.IoddMasterBridge(None, "10.0.0.5", None, *[None] * 8)
    with pytest.raises(Brandolt.DriverException, match='for "10.0.0.5"'):
        FrameworkMaster(address=record)


@pytest.mark.parametrize("address", [None, ""])
def test_no_address_asks_no_registry(asked, address):
    m = Bare(None, address)
    assert m.address == address and asked == []


class SlowMaster(FrameworkMaster):
    """A master whose events may not be polled more often than every 0.3 s
    and by default every 1.5 s."""

    @staticmethod
    def getMinEventCheckPeriod():
        return 0.3

    def getDefaultEventCheckPeriod(self):
        return 1.5


class NoEventsMaster(FrameworkMaster):
    """A master without events."""

    def getMinEventCheckPeriod(self):
        return 0


@pytest.mark.parametrize("cls, options, period", [
    (FrameworkMaster, None, 0.5),
    (FrameworkMaster, {}, 0.5),
    (FrameworkMaster, {"eventCheckPeriod": 0.05}, 0.1),
    (FrameworkMaster, {"eventCheckPeriod": 0.1}, 0.1),
    (FrameworkMaster, {"eventCheckPeriod": 2}, 2),
    (FrameworkMaster, {"eventCheckPeriod": 0}, 0),        # checking off
    (FrameworkMaster, {"eventCheckPeriod": -1}, 0.1),
    (SlowMaster, None, 1.5),
    (SlowMaster, {"eventCheckPeriod": 0.2}, 0.3),
    (SlowMaster, {"eventCheckPeriod": 0}, 0),
    (NoEventsMaster, None, 0),
    (NoEventsMaster, {"eventCheckPeriod": 2}, 0),
])
def test_event_check_period_bounds(cls, options, period):
    m = cls(options=options)
    assert m._eventCheckPeriod == period
    assert type(m._eventCheckPeriod) is type(period)


def test_options_are_read_not_kept():
    sizes = [3, 0, 5, 1]
    options = {"eventCollectionSize": sizes, "eventCheckPeriod": 1, "other": "x"}
    m = FrameworkMaster(options=options)
    assert m._eventCollectionSizes is sizes and m._eventCheckPeriod == 1
    assert options == {"eventCollectionSize": sizes, "eventCheckPeriod": 1, "other": "x"}
    assert all(v is not options for v in vars(m).values())
    assert m.refreshOptions({"eventCheckPeriod": 5}) is None
    assert m._eventCheckPeriod == 1


def test_driver_information_comes_from_the_base_driver():
    base = iodd_base_class("TMG-IP", ("1.4.2", 17, "2024-05-02"))()
    m = FrameworkMaster(baseDrv=base)
    assert m.getDriverInfo() == {"name": "TMG-IP", "version": "1.4.2", "build": 17,
                                 "date": "2024-05-02"}
    assert m.getDriverVersion() == "1.4.2"
    assert m.isValid() is True
    base.close()
    assert m.isValid() is False
    no_version = FrameworkMaster(baseDrv=iodd_base_class("TMG-IP", None)())
    for op in (no_version.getDriverInfo, no_version.getDriverVersion):
        with pytest.raises(RuntimeError, match="^No info for driver: TMG-IP$"):
            op()


def test_driver_version_goes_through_the_master():
    class Versioned(FrameworkMaster):
        def getDriverInfo(self):
            return {"version": "9.9"}

    assert Versioned().getDriverVersion() == "9.9"


def connected_master(modes):
    m = FrameworkMaster(portModes={1: Mode.OPERATE})
    m._connected = True
    m._portModes = list(modes)
    return m


@pytest.mark.parametrize("cached, read, state", [
    (Mode.PREOPERATE, None, 1),
    (Mode.PREOPERATE_FALLBACK, None, 1),
    (Mode.OPERATE, None, 2),
    (Mode.OPERATE_FALLBACK, None, 2),
    (Mode.SIO_INPUT, None, 0),
    (Mode.UNKNOWN, None, 0),
    (None, Mode.OPERATE_FALLBACK, 2),    # not cached: read from the master
    (None, Mode.INACTIVE, 0),
])
def test_iolink_state_of_a_port(cached, read, state):
    m = connected_master([Mode.INACTIVE, cached])
    m.portModes[1] = read
    assert m.hasIolink(1) == state
    assert m.calls == ([] if cached is not None else [("getPortMode", 1)])
    assert m._portModes[1] is cached  # the state is not cached here


def test_iolink_state_of_a_disconnected_master_is_minus_one():
    m = connected_master([Mode.OPERATE, None])
    m._connected = False
    m.connected = lambda: True  # the flag counts, not the operation
    assert m.hasIolink(0) == -1 and m.hasIolink(1) == -1 and m.calls == []


def test_iolink_state_of_an_unknown_port_fails():
    with pytest.raises(IndexError):
        connected_master([Mode.OPERATE]).hasIolink(4)


MODE_STATES = {Mode.PREOPERATE: 1, Mode.PREOPERATE_FALLBACK: 1, Mode.OPERATE: 2,
               Mode.OPERATE_FALLBACK: 2}


@pytest.mark.parametrize("mode", [*Mode, 6, 7, 8, 9, 0, 256, None, "OPERATE"],
                         ids=repr)
def test_iolink_state_of_a_mode(mode):
    expected = MODE_STATES.get(mode, 0)
    assert K.IoddMasterDriver._hasIolink(mode) == expected
    assert Bare(None, None)._hasIolink(mode) == expected


@pytest.mark.parametrize("cached, asks", [
    ({"Product Name": "M4"}, False), ({}, True), (None, True)])
def test_cached_master_information(cached, asks):
    m = FrameworkMaster(info={"Product Name": "read"})
    m._masterInfo = cached
    expected = {"Product Name": "read"} if asks else cached
    assert m.getCachedMasterInfo() == expected
    assert m.calls == ([("getMasterInfo",)] if asks else [])
    assert m._masterInfo is cached


def test_lock_check():
    m = Bare(None, None)
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Application error\. Please send report to support team\.$"):
        m._checkLock()
    with held_by_another_thread(m._threadLock):
        assert m._checkLock() is None     # held by another thread
    with pytest.raises(Brandolt.DriverException):
        m._checkLock()


def test_port_statistics_are_the_global_ones(monkeypatch):
    stats = Brandolt.Statistics(DRIVERS)
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", stats)
    m = FrameworkMaster(baseDrv=TmgBase(), address="10.0.0.9")
    view = m._getStat(2)
    assert type(view) is Brandolt.DevStatistics
    assert view is stats.getDevStatistics(m, 2) and m._getStat(2) is view
    assert m._getStat(3) is not view


@pytest.mark.parametrize("options, error, text", [
    ({"eventCollectionSize": "fast"}, ValueError, "eventCollectionSize 'fast' is not an integer"),
    ({"eventCollectionSize": [3, None]}, TypeError, "eventCollectionSize None is not a number"),
    ({"eventCollectionSize": -1}, ValueError, "eventCollectionSize -1 is negative"),
    ({"eventCheckPeriod": "fast"}, TypeError, "eventCheckPeriod 'fast' is not a number"),
    ({"eventCheckPeriod": float("nan")}, ValueError, "eventCheckPeriod nan is not a finite number"),
])
def test_an_event_option_of_no_use_is_refused_naming_it(options, error, text):
    """Refused where the master is made, not met later in the polling
    thread or at the first event."""
    with pytest.raises(error) as e:
        FrameworkMaster(options=options)
    assert str(e.value) == text
