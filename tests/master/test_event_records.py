"""Event records, the event log and the event call-backs of a master driver:
the readable record of a driver event (name, type, time text), its log line,
the registration of call-backs and what a call-back receives."""

import datetime as dt
import inspect
import time

import pytest

from fakes.frontend import FakeIodd
from fakes.logger import RecordingLogger
from fakes.master_driver import EventMaster
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

E = K.Korvane
WARNING, INFO = E.EventType.WARNING, E.EventType.INFO
APPEARED, DEVICE, MASTER = E.EventMode.APPEARED, E.EventSource.DEVICE, E.EventSource.MASTER
ADDRESS = "192.168.0.20"
EPOCH = 1700000000


def event(code=0x1850, type=WARNING, source=DEVICE, stamp=EPOCH, text=None, counter=3):
    return (code, type, APPEARED, source, counter, stamp, text)


class KnownCodes(EventMaster):
    """A master whose own event table knows the code 0x8C40."""

    def isMasterEventCode(self, code):
        self._log("isMasterEventCode", code)
        return code == 0x8C40

    def getMasterEventName(self, code, mode=None):
        return "Port short circuit (%s)" % mode


@pytest.fixture
def make(make_event_master):
    """Makes masters of four ports at ADDRESS that know the codes above, not
    connected; their timers are stopped after the test."""
    return lambda **kwargs: make_event_master(cls=KnownCodes, address=ADDRESS, **kwargs)


@pytest.fixture
def master(make):
    """A master of four ports that counts as connected (a master that is
    not refuses registrations) with its polling off, so that no timer
    starts: a test runs the polling steps itself."""
    m = make(period=0)
    m._connected = True
    return m


@pytest.fixture
def sensor():
    """A device object whose IODD names the event 0x1850."""
    return FakeIodd(eventNames={0x1850: ("Temperature fault", "Too hot")})


def clock(seconds):
    return time.strftime("%H:%M:%S", time.localtime(seconds))


# ---------------------------------------------------------------------------
# Records.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("drvev, dio, described, name, description", [
    (event(), False, True, "Temperature fault", "Too hot"),
    (event(), True, True, "Temperature fault (pin2)", "Too hot"),
    (event(), False, False, "", ""),
    (event(), True, False, " (pin2)", ""),
    (event(0x8C40, source=MASTER, text="Supply low"), False, True, "Supply low", ""),
    (event(0x8C40, source=MASTER), False, False, "Port short circuit (APPEARED)", ""),
    (event(0x8C41, source=MASTER), False, True, "", ""),
])
def test_event_names(master, sensor, drvev, dio, described, name, description):
    record, descr = master._parseEvent(drvev, dio, sensor if described else None)
    assert (record[0], descr) == (name, description)
    assert record[1:6] == (drvev[0], "WARNING", "APPEARED", str(drvev[3]), 3)


def test_a_master_text_spares_the_table_look_up(master, journal):
    master._parseEvent(event(0x8C40, source=MASTER, text="Supply low"), False)
    assert journal.of("isMasterEventCode") == []


def test_an_info_event_has_no_type(master):
    assert master._parseEvent(event(type=INFO), False)[0][2] is None


UTC1 = dt.timezone(dt.timedelta(hours=1))
MINUS = dt.timezone(-dt.timedelta(hours=5, minutes=30))


@pytest.mark.parametrize("stamp, text", [
    (dt.timedelta(seconds=12.345678), "0:00:12.345 after startup"),
    (dt.timedelta(seconds=12), "0:00:12.000 after startup"),
    (dt.timedelta(days=1, hours=3, seconds=4.0009), "1 day, 3:00:04.000 after startup"),
    (dt.timedelta(days=2, microseconds=999999), "2 days, 0:00:00.999 after startup"),
    (dt.datetime(2024, 1, 31, 14, 3, 7, 123456), "14:03:07.123"),
    (dt.datetime(2024, 1, 31, 14, 3, 7, tzinfo=UTC1), "14:03:07.000"),
    (dt.time(14, 3, 7, 123456), "14:03:07.123 after startup"),
    (dt.time(14, 3, 7, 123456, tzinfo=UTC1), "14:03:07.123+01:00 after startup"),
    (dt.time(14, 3, 7, tzinfo=MINUS), "14:03:07.000-05:30 after startup"),
    (EPOCH + 0.25, clock(EPOCH) + ".250"),
    (EPOCH + 0.9996, clock(EPOCH + 1) + ".000"),
    (EPOCH, clock(EPOCH) + ".000"),
])
def test_time_texts_go_to_the_millisecond(master, stamp, text):
    assert master._parseEvent(event(stamp=stamp), False)[0][6] == text


@pytest.mark.parametrize("stamp, error", [("14:03", TypeError), (None, TypeError),
                                          (float("nan"), ValueError)])
def test_a_time_stamp_of_no_kind_is_refused(master, stamp, error):
    with pytest.raises(error, match="event time"):
        master._parseEvent(event(stamp=stamp), False)


# ---------------------------------------------------------------------------
# The event log.
# ---------------------------------------------------------------------------
RECORD = ("Temperature fault", 0x1850, "WARNING", "APPEARED", "DEVICE", 3, "14:03:07.123")
SHOWN = "('Temperature fault', 6224, 'WARNING', 'APPEARED', 'DEVICE', 3)"


@pytest.mark.parametrize("logged, description, line", [
    (RECORD, "Too hot", SHOWN + ": Too hot"),
    (RECORD, "", SHOWN),
    (RECORD, None, SHOWN),
    (event()[:6], None, "(6224, 'WARNING', 'APPEARED', 'DEVICE', 3)"),
    ("a text event", None, "a text event"),
    ((1, 2), "d", "(1, 2): d"),
])
def test_log_lines(master, frontend, logged, description, line):
    master.logEvent(1, logged, description)
    assert frontend._logger.calls[-1] == ("info", ADDRESS + " port 1: Read event " + line)


def test_a_given_logger_takes_the_line(master, frontend):
    own = RecordingLogger()
    master.logEvent(2, RECORD, None, own)
    assert own.lines() == ["INFO: " + ADDRESS + " port 2: Read event " + SHOWN]
    assert "info" not in [kind for kind, *_ in frontend._logger.calls]


# ---------------------------------------------------------------------------
# Registering call-backs.
# ---------------------------------------------------------------------------
def f(*args):
    pass


def g(*args):
    pass


def test_per_port_registrations(master, sensor):
    assert master.getEventCallback(3) is None
    master.setEventCallback(2, f, sensor)
    assert master._eventCallbacks == [None, None, (f, sensor), None]
    assert master.getEventCallback(2) is f and master.getEventCallback() is None
    master.setEventCallback(2, None)
    assert master._eventCallbacks == [None] * 4 and master.getEventCallback(2) is None
    master.setEventCallback(None, f)
    assert master._eventCallback == (f, None) and master.getEventCallback() is f


@pytest.mark.parametrize("port", [None, 2])
def test_a_call_back_must_be_callable(master, sensor, port):
    with pytest.raises(TypeError, match="^Not a callable$"):
        master.setEventCallback(port, 5, sensor)
    assert (master._eventCallback, master._eventCallbacks) == (None, None)
    assert not master._threadLock.locked()


class FalseCallable:
    """A callable that is false in a truth test."""

    def __call__(self, *args):
        pass

    def __bool__(self):
        return False


@pytest.mark.parametrize("port", [None, 1])
def test_a_false_call_back_removes_the_registration(master, port):
    """A registration is kept only for a true call-back: a callable that is
    false counts as none, as None does."""
    master.setEventCallback(port, f)
    master.setEventCallback(port, FalseCallable())
    assert master.getEventCallback(port) is None


@pytest.mark.parametrize("port", [4, 99, -5, "1"])
def test_a_port_outside_the_table(master, port):
    error, text = (TypeError, "is not an integer") if port == "1" else \
        (IndexError, r"out of range \(ports 0 to 3, or -4 to -1 from the end\)")
    with pytest.raises(error, match=r"^event call-back port %r %s$" % (port, text)):
        master.setEventCallback(port, f)
    assert master._eventCallbacks is None  # not even the table is made
    master.setEventCallback(1, f)
    with pytest.raises(error, match=r"^event call-back port %r %s$" % (port, text)):
        master.getEventCallback(port)
    assert master._eventCallbacks == [None, (f, None), None, None]
    assert not master._threadLock.locked()


@pytest.mark.parametrize("port, at", [(-1, 3), (-4, 0)])
def test_a_port_counted_from_the_end_names_that_port(master, port, at):
    """The per-port table is a list and the port a position in it: -1 is the
    last port, and an event of that port reaches the call-back."""
    master.setEventCallback(port, f)
    table = [None] * 4
    table[at] = (f, None)
    assert master._eventCallbacks == table
    assert master.getEventCallback(port) is f and master.getEventCallback(at) is f


def test_a_table_made_before_the_ports_were_known_is_made_again(master):
    master.numPorts = 0
    with pytest.raises(IndexError):
        master.setEventCallback(0, f)
    master.numPorts = 2
    master.setEventCallback(1, f)
    assert master._eventCallbacks == [None, (f, None)]


def test_a_master_never_connected_refuses_a_ports_registration_and_keeps_the_others(
        make, sensor):
    """One rule for every event setting: a master that knows no port yet
    (never connected) refuses what needs its ports (a port's registration or
    its removal, a collection size, alone or with the other settings) as a
    master that is not connected refuses; a registration for every port and
    the period are kept. Once the master was connected, its settings are
    kept through a disconnect, and a disconnected master takes new ones for
    its next connect. It fails on a master never connected that answers
    IndexError "event call-back port 1 out of range (the master has no
    ports)", and on a disconnected one that refuses a collection size and
    updateEventSettings (even with nothing to change) while it takes
    call-backs and a period."""
    master = make(period=0)
    master.numPorts = 0     # as a master knows its ports once connected
    for call in (lambda: master.setEventCallback(1, f, sensor),
                 lambda: master.setEventCallback(2, None),
                 lambda: master.setEventCollectionSize(None, 5),
                 lambda: master.updateEventSettings(None, None, 5, None, None),
                 lambda: master.updateEventSettings(1, None, None, f, sensor)):
        with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
            call()
    assert master._eventCallbacks is None
    master.setEventCallback(None, f, sensor)
    master.updateEventSettings(None, 0.5, None, None, None)
    assert master._eventCallback == (f, sensor) and master.eventCheckPeriod == 0.5
    master.eventCheckPeriod = 0
    master.numPorts = 4
    master.connect()
    master.setEventCallback(2, f, sensor)
    master.disconnect()
    master.setEventCallback(1, g, sensor)
    assert master.updateEventSettings(0, None, None, None, None) is None
    master.setEventCollectionSize(3, 5)
    master.updateEventSettings(0, 2, 7, None, None)
    master.eventCheckPeriod = 0
    assert master._eventCallback == (f, sensor)
    assert master._eventCallbacks == [None, (g, sensor), (f, sensor), None]
    assert master.getEventCallback(2) is f and not master._threadLock.locked()
    assert [master.getEventCollectionSize(p) for p in (0, 3)] == [7, 5]


def test_a_per_port_call_back_starts_polling_a_global_one_does_not(make, sensor):
    master = make()
    master._eventCollectionSizes = 0
    master.connect()
    master.setEventCallback(None, f, sensor)
    assert master._eventTimer is None
    master.setEventCallback(1, f, sensor)
    timer = master._eventTimer
    assert timer.is_alive()
    master.setEventCallback(1, None)
    assert master._eventTimer is None and timer.cancelled
    timer.join(HANG_LIMIT)
    assert not timer.is_alive()


# ---------------------------------------------------------------------------
# What a call-back receives.
# ---------------------------------------------------------------------------
class Receiver:
    def six(self, port, code, type, mode, source, counter):
        return port, code, type, mode, source, counter


def six(a, b, c, d, e, f):
    pass


def seven(a, b, c, d, e, f, g):
    pass


def some(a, b=None, *rest, **named):
    pass


ARGS = (1, 0x1850, WARNING, APPEARED, DEVICE, 3, EPOCH)


@pytest.mark.parametrize("signature, count, answer, received", [
    (six, 6, None, ARGS[:6]),
    (Receiver().six, 6, None, ARGS[:6]),
    (seven, 7, None, ARGS),
    (some, 4, None, ARGS),
    (lambda *args: None, 1, None, ARGS),
    (six, 6, "one value", ("one value",)),
    (six, 6, (), ()),
])
def test_the_device_object_builds_the_arguments(master, signature, count, answer, received):
    got = []

    def callback(*args):
        got.append(args)
    callback.__signature__ = inspect.signature(signature)
    iodd = FakeIodd(ADDRESS, 1, callbackArgs=answer)
    master.setEventCallback(1, callback, iodd)
    master.script.append((1, event(), False))
    master._connected = True
    master._eventTimerCallback()
    assert got == [received]
    assert iodd.calls.of("_parseEvent") == [("_parseEvent", event(), 1, False, count)]


def test_a_device_object_not_connected_receives_nothing(master, journal):
    got = []
    master.setEventCallback(1, lambda *a: got.append(a), FakeIodd(ADDRESS, 1, connected=False))
    master.script.append((1, event(), False))
    master._connected = True
    master._eventTimerCallback()
    assert got == [] and [e for e in journal if e[0] == "warning"] == []
