"""Events of a simulated master: the bounded queue of each port with the event
order across ports, the records, the event-available flags, the master
event bookkeeping, delayed events and their threads, the refusals, and the
master event tables."""

import threading
import time

import pytest

from fakes.clock import HeldSleeps
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

EvType, EvMode, EvSource = K.Korvane.EventType, K.Korvane.EventMode, K.Korvane.EventSource
NONE = (None, None, False)


@pytest.fixture
def connected(master):
    """The master "sim", connected without event polling (the test reads the
    events itself)."""
    master.connect({"activatePorts": "off"}, check=True)
    return master


def notify(master, port, code, **kw):
    master.triggerEvent(port, code, EvType.NOTIFICATION, EvMode.SINGLE_SHOT, **kw)


def test_eleven_events_read_back_as_the_last_ten(connected, frontend):
    for code in range(1, 12):
        notify(connected, 1, code)
    assert len(connected.events[1]) == 10 and list(connected.eventOrder) == [1] * 10
    read = [connected.readEvent() for _ in range(10)]
    assert [(port, record[0], record[4]) for port, record, _ in read] == [
        (1, code, code) for code in range(2, 12)]
    assert connected.readEvent() == NONE and connected.readEvent() == NONE
    assert connected.getStatusEventAvailable(1) is False
    assert frontend._logger.lines()[-1:] == [
        "WARNING: Sim sim: event queue of port 1 full, event 1 (counter 1) dropped"]


def test_events_are_read_in_their_order_across_ports(connected):
    notify(connected, 1, 10)
    notify(connected, 2, 20)
    notify(connected, 1, 11)
    assert [connected.readEvent()[1][0] for _ in range(3)] == [10, 20, 11]
    assert connected.readEvent() == NONE


def test_events_of_one_port(connected):
    assert connected.readEvent(2) == NONE
    notify(connected, 1, 10)
    notify(connected, 2, 20)
    notify(connected, 2, 21)
    port, record, _ = connected.readEvent(2)
    assert (port, record[0], record[4]) == (2, 20, 1)
    assert list(connected.eventOrder) == [1, 2]
    assert connected.readEvent(5) == NONE and list(connected.eventOrder) == [1, 2]


@pytest.mark.parametrize("where", ["instance", "class"])
def test_an_own_take_from_the_event_order_is_asked_even_when_the_order_is_empty(
        connected, monkeypatch, where):
    # An empty event order means no waiting event only to the framework's own
    # take: one of a subclass or of the instance is still asked, and its port
    # is read.
    notify(connected, 3, 30)
    connected.eventOrder.clear()
    asked = []

    def take(*args):
        asked.append(args[-1] if args else None)
        return 3

    if where == "instance":
        connected._removeEventOrder = take
    else:
        monkeypatch.setattr(type(connected), "_removeEventOrder",
                            lambda self, port=None: take(port))
    port, record, _ = connected.readEvent()
    assert asked == [None] and (port, record[0]) == (3, 30)


def test_the_event_record(connected):
    before = time.time()
    connected.triggerEvent(4, 0x1800, EvType.ERROR, EvMode.APPEARED, EvSource.DEVICE)
    after = time.time()
    port, record, dioEvent = connected.readEvent()
    code, evtype, mode, source, counter, stamp, text = record
    assert (port, code, evtype, mode, source, counter, text, dioEvent) == (
        4, 0x1800, EvType.ERROR, EvMode.APPEARED, EvSource.DEVICE, 1, None, False)
    assert before <= stamp <= after
    notify(connected, 4, 1)
    assert connected.readEvent()[1][4] == 2  # the counter goes on across reads


def test_the_event_available_flag(connected):
    assert connected.getStatusEventAvailable() == [False] * 16
    notify(connected, 3, 1)
    notify(connected, 3, 2)
    assert connected.getStatusEventAvailable(3) is True
    assert connected.getStatusEventAvailable().count(True) == 1
    connected.readEvent()
    assert connected.getStatusEventAvailable(3) is True
    connected.readEvent()
    assert connected.getStatusEventAvailable(3) is False


class HostilePort(int):
    """Port 1, whose comparisons raise."""

    def __eq__(self, other):
        raise RuntimeError("the port's own comparison failed")

    __hash__ = int.__hash__


class ConversionFails:
    """A port whose conversion to an integer raises."""

    def __index__(self):
        raise LookupError("the port's own conversion failed")


@pytest.mark.parametrize("port, error, text", [
    (99, IndexError, r"^port 99 out of range \(ports 0 to 15\)$"),
    (16, IndexError, r"^port 16 out of range \(ports 0 to 15\)$"),
    (-17, IndexError, r"^port -17 out of range \(ports 0 to 15\)$"),
    # events are filed under their port from 0: -1 names no port
    (-1, IndexError, r"^port -1 out of range \(ports 0 to 15\)$"),
    ("x", TypeError, r"^port 'x' is not an integer$"),
    (1.0, TypeError, r"^port 1.0 is not an integer$"),
    (ConversionFails(), LookupError, r"^the port's own conversion failed$"),
])
def test_reading_the_event_of_a_wrong_port_raises(connected, port, error, text):
    notify(connected, 1, 10)
    with pytest.raises(error, match=text):
        connected.readEvent(port)
    assert list(connected.eventOrder) == [1] and len(connected.events[1]) == 1


@pytest.mark.parametrize("port", [0, 15, None])
def test_a_port_without_events_reads_none(connected, port):
    assert connected.readEvent(port) == NONE


def test_a_port_is_read_as_its_integer(connected):
    """The port is converted before the master's lock is taken; its own
    comparisons are never asked."""
    notify(connected, 1, 10)
    port, record, _ = connected.readEvent(HostilePort(1))
    assert (type(port), port, record[0]) == (int, 1, 10) and not connected.eventOrder


def test_another_event_order_tells_no_event_by_its_error(connected, monkeypatch):
    """A _removeEventOrder of the instance's own that finds no entry raises
    as the framework's does (the deque's error): no event waits then; any
    other error of it is raised."""
    def take(port=None):
        raise errors.pop(0)
    monkeypatch.setattr(connected, "_removeEventOrder", take, raising=False)
    errors = [ValueError("deque.remove(x): x not in deque"), IndexError("pop from an empty deque"),
              KeyError("mine")]
    assert connected.readEvent(3) == NONE and connected.readEvent() == NONE
    with pytest.raises(KeyError, match="mine"):
        connected.readEvent(3)


def test_events_wait_while_the_master_is_not_connected(master):
    notify(master, 0, 1)
    with pytest.raises(Brandolt.MasterNotConnectedException):
        master.readEvent()
    with pytest.raises(Brandolt.MasterNotConnectedException):
        master.getStatusEventAvailable(0)
    master.connect({"activatePorts": "off"}, check=True)
    master.unplug(True)
    with pytest.raises(Brandolt.CommunicationFailedError):
        master.readEvent()
    master.plugin()
    assert master.readEvent()[1][0] == 1


@pytest.mark.parametrize("eventMode, code, source, lost", [
    ("TMG", 16, EvSource.MASTER, True),
    ("TMG", 0x1800, EvSource.MASTER, None),
    ("STD", 0x1800, EvSource.MASTER, True),
    ("IFM", 0x1800, EvSource.MASTER, True),
    ("STD", 16, EvSource.MASTER, None),
    ("TMG", 16, EvSource.DEVICE, None),
])
def test_master_events_keep_the_lost_device_state(sim, eventMode, code, source, lost):
    master = sim.createSimMasterDriver("m", 2, eventMode)
    master.triggerEvent(1, code, EvType.ERROR, EvMode.APPEARED, source)
    assert master._lostDevice.get(1) is lost
    assert master.getLostDeviceInfo(1) is (lost or False)


@pytest.fixture
def held(monkeypatch):
    """time.sleep holds a delayed event's thread until ``held.release()``."""
    h = HeldSleeps()
    monkeypatch.setattr(time, "sleep", h.sleep)
    yield h
    h.release()


def test_a_delayed_event(connected, held):
    connected.triggerEvent(2, 7, EvType.ERROR, EvMode.APPEARED, EvSource.DEVICE, delay=0.3)
    thread = held.sleeper()  # the call has returned while its thread sleeps the delay
    assert thread is not threading.current_thread()
    assert connected.readEvent() == NONE
    held.release()
    thread.join(HANG_LIMIT)
    assert held.sleeps == [0.3]
    port, record, _ = connected.readEvent(2)
    assert (port, record[0]) == (2, 7)


@pytest.mark.parametrize("port, meanwhile, reason", [
    (12, lambda sim, m: m.setNumPorts(4), "Port out of range: 12 (valid: 0..3)"),
    (1, lambda sim, m: sim.removeSimMasterDriver("sim"), "Simulation master instance is invalid"),
], ids=["port gone", "master removed"])
def test_a_failing_delayed_event_is_logged(sim, connected, frontend, held, port, meanwhile,
                                           reason):
    connected.triggerEvent(port, 7, EvType.ERROR, EvMode.APPEARED, delay=0.05)
    thread = held.sleeper()
    meanwhile(sim, connected)
    held.release()
    thread.join(HANG_LIMIT)
    assert frontend._logger.lines()[-1] == (
        "WARNING: Sim sim: delayed event 7 of port %d failed: %s" % (port, reason))


@pytest.mark.parametrize("port, shown", [(16, "16"), (-17, "-17"), (100, "100")])
@pytest.mark.parametrize("delay", [0, 0.5])
def test_an_event_of_a_port_the_master_lacks_is_refused(connected, port, shown, delay):
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Port out of range: %s \(valid: 0\.\.15\)$" % shown):
        connected.triggerEvent(port, 1, EvType.ERROR, EvMode.APPEARED, delay=delay)
    assert connected.eventCounters == [0] * 16 and list(connected.eventOrder) == []


def test_a_port_counted_from_the_end(connected):
    notify(connected, -1, 5)
    assert connected.readEvent()[:1] == (15,)


def test_an_event_never_waits_forever_for_the_lock(connected):
    class Busy:
        """A lock held elsewhere: every attempt times out."""
        timeouts = []

        def acquire(self, blocking=True, timeout=-1):
            self.timeouts.append(timeout)
            return False

    lock, connected._threadLock = connected._threadLock, Busy()
    try:
        for call in [lambda: notify(connected, 1, 1), connected.readEvent]:
            with pytest.raises(Brandolt.DriverException,
                               match="^Sim sim: time-out waiting for the lock$"):
                call()
    finally:
        connected._threadLock = lock
    assert Busy.timeouts and all(0 < t <= 10 for t in Busy.timeouts)
    assert connected.eventCounters[1] == 0


@pytest.mark.parametrize("eventMode, code, name", [
    ("TMG", 67, "vendor id is wrong V1.1 sensor"),
    ("STD", 0xFF27, "Data Storage upload completed and new data object available"),
    ("IFM", 0x1802, "Incorrect VendorID"),
])
def test_the_master_event_table_of_the_convention(sim, eventMode, code, name):
    master = sim.createSimMasterDriver("m", 2, eventMode)
    assert master.getMasterEventDef() is K.CommonMasterDriver._masterEvents[eventMode]
    assert master.isMasterEventCode(code) is True and master.isMasterEventCode(1234) is False
    assert master.getMasterEventName(code) == name
    assert master.getMasterEventName(1234) == ""
    assert master.disableEventChecking() is None and master.enableEventChecking() is None
