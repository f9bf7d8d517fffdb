"""The event polling timer of a master driver: when it runs, its thread, the
polling step (reads, read failures, one event after the other, errors of one
event), the period and the combined settings, and the stop of all threads.

The masters are ``EventMaster``s polling a scripted link every 0.1 s; after
each test no event timer thread is left."""

import socket
import threading
import time

import pytest
import urllib3.exceptions as u3

from fakes.base_driver import FakeBaseDriver
from fakes.frontend import FakeIodd
from fakes.master_driver import EventMaster
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

E = K.Korvane
ADDRESS = "192.168.0.20"
NAME = "EventTimer (Fake-Master: 192.168.0.20)"


def event(code, mode=E.EventMode.APPEARED, source=E.EventSource.DEVICE):
    """A driver event tuple of a device event."""
    return (code, E.EventType.WARNING, mode, source, 1, 1700000000.5, None)


def timer_threads():
    return [t for t in threading.enumerate() if t.name.startswith("EventTimer (")]


@pytest.fixture
def base(registry):
    return FakeBaseDriver(registry)


@pytest.fixture
def event_base(base):
    """The masters of a test share one base driver."""
    return lambda: base


@pytest.fixture
def make(make_event_master):
    """Makes EventMasters sharing the test's journal (the front end's log
    lines fall into it too); stops their timers afterwards."""
    return make_event_master


def lines(journal, method):
    """The log lines of one level method, in order."""
    return [entry[1] for entry in journal if entry[0] == method]


def read_failures(journal):
    """The log lines of failed reads: (level method, text)."""
    return [(entry[0], entry[1]) for entry in journal
            if entry[0] in ("debug", "warning") and entry[1].startswith("Failed to read event")]


# ---------------------------------------------------------------------------
# When the timer runs.
# ---------------------------------------------------------------------------
REG = (print, None)


@pytest.mark.parametrize("connected, period, sizes, callbacks, wanted", [
    (True, 0.1, 10, None, True),
    (False, 0.1, 10, None, False),
    (True, 0, 10, None, False),
    (True, -1, 10, None, False),
    (True, 0.1, [0, 0, 3, 0], None, True),
    (True, 0.1, [0, 0, 0, 0], None, False),
    (True, 0.1, 0, [None, None, REG, None], True),
    (True, 0.1, 0, [None] * 4, False),
])
def test_the_timer_is_wanted_when_connected_with_a_period_and_a_reason(
        make, connected, period, sizes, callbacks, wanted):
    m = make()
    m._connected, m._eventCheckPeriod = connected, period
    m._eventCollectionSizes, m._eventCallbacks = sizes, callbacks
    m._eventCallback = REG   # the global call-back is no reason of its own
    assert m._isEventCollectionEnabled() is wanted


class HookedMaster(EventMaster):
    """Journals the start and stop hooks of event polling."""

    def _startEventCallback(self):
        self._log("_startEventCallback")

    def _stopEventCallback(self, disconnect=False):
        self._log("_stopEventCallback", disconnect)


def test_connect_starts_the_named_timer_and_disconnect_stops_it(base, journal, frontend):
    m = HookedMaster(baseDrv=base, address=ADDRESS, journal=journal)
    m.connect()
    timer = m._eventTimer
    assert isinstance(timer, Brandolt.RepeatTimer) and timer.name == NAME
    assert timer.interval == 0.1 and timer.is_alive()
    assert [t.name for t in timer_threads()] == [NAME]
    m.waitSteps(2)
    assert journal.of("readEvent")[0] == ("readEvent", 2.0, 0, True, False)
    assert lines(journal, "info") == ["Starting event checking timer: " + ADDRESS]
    assert journal.of("_startEventCallback") == [("_startEventCallback",)]

    m.disconnect()
    timer.join(HANG_LIMIT)
    assert not timer.is_alive() and m._eventTimer is None
    assert journal.of("_stopEventTimer") == [("_stopEventTimer", True, True)]
    assert journal.of("_stopEventCallback") == [("_stopEventCallback", True)]
    assert lines(journal, "info")[-1] == "Stopped event checking timer: " + ADDRESS


def test_a_debug_timer_is_made_but_not_started(base, journal, frontend):
    base.debugEventTimer = 1
    m = HookedMaster(baseDrv=base, address=ADDRESS, journal=journal)
    m.connect()
    timer = m._eventTimer
    assert timer.name == NAME and not timer.is_alive() and timer.ident is None
    assert journal.of("_startEventCallback") == [("_startEventCallback",)]
    with m._threadLock:
        m._stopEventTimer()
    assert m._eventTimer is None and timer.cancelled
    assert journal.of("_stopEventCallback") == [("_stopEventCallback", False)]


@pytest.mark.parametrize("operation", ["_setupEventTimer", "_stopEventTimer"])
def test_timer_set_up_and_stop_require_the_lock(make, operation):
    m = make()
    m._connected = True
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Application error\. Please send report to support team\.$"):
        getattr(m, operation)()
    assert m._eventTimer is None


def test_set_up_stops_a_timer_no_longer_wanted(make, journal):
    m = make()
    m.connect()
    timer = m._eventTimer
    m._eventCollectionSizes = 0
    with m._threadLock:
        m._setupEventTimer()
    assert m._eventTimer is None and timer.cancelled
    timer.join(HANG_LIMIT)
    assert not timer.is_alive()


# ---------------------------------------------------------------------------
# The polling step.
# ---------------------------------------------------------------------------
class Deliveries(list):
    """What call-backs made by ``to(name, m)`` receive: (name, steps run
    before the call, event code, whether the master's lock was held)."""

    def to(self, name, m):
        def callback(port, code, *rest):
            self.append((name, m.steps, code, m._threadLock.locked()))
        return callback


@pytest.fixture
def delivered():
    return Deliveries()


@pytest.mark.parametrize("slow, steps", [(False, [0, 0]), (True, [0, 1])])
def test_two_queued_events_arrive_in_one_step(make, journal, delivered, slow, steps):
    """A slow master hands over one event per step."""
    m = make(script=[(1, event(16), False), (1, event(17), False)], slow=slow, period=0)
    m.connect()
    m.setEventCallback(1, delivered.to("port", m), FakeIodd(ADDRESS, 1))
    m.eventCheckPeriod = 0.1   # the call-back registered, polling starts
    m.waitSteps(3)
    assert [(code, step) for _, step, code, _ in delivered] == list(zip([16, 17], steps))
    assert len(lines(journal, "info")) == 3     # the start and two events


def test_call_backs_run_in_order_without_the_lock(make, delivered):
    m = make(script=[(1, event(16), False), (1, event(17), False)], period=0)
    iodd = FakeIodd(ADDRESS, 1)
    m._connected = True
    m.setEventCallback(None, delivered.to("global", m), iodd)
    m.setEventCallback(1, delivered.to("port", m), iodd)
    m._eventTimerCallback()
    assert [(name, code, held) for name, _, code, held in delivered] == [
        ("global", 16, False), ("port", 16, False), ("global", 17, False), ("port", 17, False)]


def test_the_step_reads_without_the_lock_and_marks_itself_busy(make, journal):
    m = make(script=[(1, event(16), False), (2, event(17), True)])
    m._connected = True
    m._eventTimerCallback()
    # the first read with its time-out, then one while the master reports more
    assert journal.of("readEvent") == [("readEvent", 2.0, 0, True, False),
                                       ("readEvent", 0, 0, True, False)]
    assert journal.of("_processWaitEvent") == [("_processWaitEvent", 1, event(16)),
                                               ("_processWaitEvent", 2, event(17))]
    assert m._eventTimerCbActive is False and not m._threadLock.locked()


def test_a_step_on_a_disconnected_master_only_logs_its_trigger(make, journal):
    m = make(script=[(1, event(16), False)])
    m._eventTimerCallback()
    assert journal == [("debugPeriodic", "Event callback triggered: " + ADDRESS)]
    assert m._eventTimerCbActive is False


def test_a_failing_step_clears_its_busy_flag(make):
    m = make()
    m._connected = True
    m.hasConnectionError = lambda: 1 / 0
    with pytest.raises(ZeroDivisionError):
        m._eventTimerCallback()
    assert m._eventTimerCbActive is False and not m._threadLock.locked()


def test_four_read_failures_give_three_debug_lines_and_one_warning(make, journal):
    m = make(script=[Brandolt.CommException("no answer")] * 4)
    m.connect()
    m.waitSteps(6)
    with m._threadLock:
        m._stopEventTimer()
    assert read_failures(journal) == [("debug", "Failed to read event: no answer")] * 3 + [
        ("warning", "Failed to read event: no answer")]
    # _nConnErr as each read began: 1, 2, 3, then it stays 3; a good read
    # sets it to 0
    assert [n for _, _, n, *_ in journal.of("readEvent")][:6] == [0, 1, 2, 3, 3, 0]
    assert m._nConnErr == 0


def step_failures(m, errors, connError=False):
    """Runs one step per error, the first read failing with it."""
    m._connected, m.connError = True, connError
    counts = []
    for error in errors:
        m.script.append(error)
        m._eventTimerCallback()
        counts.append(m._nConnErr)
    return counts


@pytest.mark.parametrize("errors, connError, kinds, counts", [
    ([Brandolt.CommException("no answer")] * 4, True, ["debug"] * 4, [1, 2, 3, 4]),
    ([socket.timeout("timed out"), u3.ReadTimeoutError(None, "/", "timed out"),
      u3.ConnectTimeoutError("timed out")], False, ["debug"] * 3, [0, 0, 0]),
    ([Brandolt.CommException("x")] * 3 + [socket.timeout("t"), Brandolt.CommException("x")],
     False, ["debug"] * 4 + ["warning"], [1, 2, 3, 3, 3]),
])
def test_read_failures_counted_and_logged(make, journal, errors, connError, kinds, counts):
    m = make()
    assert step_failures(m, errors, connError) == counts
    assert [kind for kind, _ in read_failures(journal)] == kinds


def test_a_serial_time_out_is_not_counted(make, journal):
    serial = pytest.importorskip("serial")
    m = make()
    assert step_failures(m, [serial.SerialTimeoutException("t")] * 4) == [0] * 4


def test_the_read_warning_carries_the_traceback_at_debug_level(make, journal, frontend):
    frontend._logger.logLevel = 9
    m = make()
    step_failures(m, [Brandolt.CommException("no answer")] * 4)
    warning = frontend._logger.records[-1]
    assert warning[2] == "Failed to read event: %s%s"
    assert warning[3][1].startswith("Traceback (most recent call last):\n")
    assert warning[3][1].endswith("no answer")


@pytest.mark.parametrize("failure", ["read", "status"])
def test_a_failing_follow_up_read_ends_the_step(make, journal, failure):
    m = make(script=[(1, event(16), False), Brandolt.CommException("lost")])
    if failure == "status":
        m.statusError = Brandolt.CommException("lost")
    m._connected = True
    m._nConnErr = 2
    m._eventTimerCallback()
    assert read_failures(journal) == [("warning", "Failed to read event: lost")]
    assert m._nConnErr == 0 and len(journal.of("_processWaitEvent")) == 1


def raising(error):
    def cb(*args):
        raise error
    return cb


class Unprintable(Exception):
    """An error of the user's whose text cannot be made."""

    def __str__(self):
        raise RuntimeError("no text")


def wait_matching_fails_for_16(m, iodd):
    parse = m._processWaitEvent

    def processWaitEvent(port, drvev, dioEvent):
        if drvev[0] == 16:
            raise Brandolt.DriverException("no record")
        return parse(port, drvev, dioEvent)
    m._processWaitEvent = processWaitEvent


@pytest.mark.parametrize("setup, port, warning", [
    (lambda m, iodd: m.setEventCallback(1, raising(ValueError("bad call-back")), iodd), 1,
     "192.168.0.20 port 1: Event call-back failed: bad call-back"),
    # an error whose str() fails is named by its class
    (lambda m, iodd: m.setEventCallback(1, raising(Unprintable()), iodd), 1,
     "192.168.0.20 port 1: Event call-back failed: Unprintable (unprintable)"),
    (wait_matching_fails_for_16, 1, "192.168.0.20 port 1: Failed to handle event: no record"),
    (lambda m, iodd: m.setEventCallback(1, print, None), 1,
     "192.168.0.20 port 1: Event call-back <built-in function print> has no device object: "
     "not called"),
    (lambda m, iodd: m.setEventCallback(1, print, iodd), 7,
     "192.168.0.20 port 7: Event call-back failed: list index out of range"),
    (lambda m, iodd: setattr(m, "_eventCollectionSizes", 10), 4,
     "192.168.0.20 port 4: Failed to handle event: Event out of range: 192.168.0.20, port 4, "
     "event ('', 16, 'WARNING', 'APPEARED', 'DEVICE', 1, '%s.500')"
     % time.strftime("%H:%M:%S", time.localtime(1700000000))),
])
def test_an_error_with_one_event_is_a_warning_and_polling_goes_on(
        make, journal, delivered, setup, port, warning):
    m = make(script=[(port, event(16), False), (port, event(17), False)], collect=0, period=0)
    iodd = FakeIodd(ADDRESS, port)
    m._connected = True
    m.setEventCallback(None, delivered.to("global", m), iodd)
    setup(m, iodd)
    m._eventTimerCallback()
    assert lines(journal, "warning")[0] == warning
    # every event still reaches the global call-back, the next one too
    assert [code for _, _, code, _ in delivered] == [16, 17]
    assert m._eventTimerCbActive is False and not m._threadLock.locked()


# sys.exit() in a call-back is the user's code, not the end of the polling
# thread: any exception class is logged as a RuntimeError is
@pytest.mark.parametrize("error", [RuntimeError, SystemExit, KeyboardInterrupt])
def test_call_backs_that_raise_or_use_their_master_do_not_stop_polling(make, journal, error):
    m = make(script=[(1, event(16), False)], collect=0, period=0)
    iodd = FakeIodd(ADDRESS, 1)
    seen = []
    m.connect()
    m.setEventCallback(None, lambda port, code, *rest: seen.append(
        (code, m.getEventCollection(port))), iodd)
    m.setEventCallback(1, raising(error("call-back broke")), iodd)
    m.eventCheckPeriod = 0.1   # the call-backs registered, polling starts
    m.waitSteps(2)
    m.script.append((1, event(17), False))
    steps = m.steps
    m.waitSteps(steps + 2)
    assert seen == [(16, []), (17, [])]
    assert journal.of("getEventCollection") == [("getEventCollection", 1)] * 2
    assert lines(journal, "warning") == [
        "192.168.0.20 port 1: Event call-back failed: call-back broke"] * 2
    assert m._eventTimer.is_alive()
    m.disconnect()


def test_without_a_front_end_polling_runs_without_log_lines(base, journal, monkeypatch,
                                                            delivered):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    m = EventMaster(baseDrv=base, address=ADDRESS, journal=journal, period=0,
                    script=[(1, event(16), False), Brandolt.CommException("no answer")])
    m.connect()
    m.setEventCallback(1, delivered.to("port", m), FakeIodd(ADDRESS, 1))
    m.eventCheckPeriod = 0.1   # the call-back registered, polling starts
    try:
        assert m._eventTimer._logger is None
        m.waitSteps(3)
    finally:
        with m._threadLock:
            m._stopEventTimer()
    assert [code for _, _, code, _ in delivered] == [16]


# ---------------------------------------------------------------------------
# The period.
# ---------------------------------------------------------------------------
# A period below the minimum, a negative one too, is raised to it as the
# constructor raises the option: polling goes on (only 0 switches it off).
@pytest.mark.parametrize("minimum, value, stored, running, warning", [
    (0.1, 0.05, 0.1, True, "0.05"),
    (0.1, 0.2, 0.2, True, None),
    (0.1, 0, 0, False, None),
    (0.1, -1, 0.1, True, "-1"),
    (0.1, -0.5, 0.1, True, "-0.5"),
    (0, 0, 0, False, None),
    (0, -1, 0, False, None),                # a master without events: off
])
@pytest.mark.parametrize("assign", [
    lambda m, value: setattr(m, "eventCheckPeriod", value),
    lambda m, value: m.updateEventSettings(0, value, None, None, None),
], ids=["property", "updateEventSettings"])
def test_assigning_the_period(make, journal, minimum, value, stored, running, warning, assign):
    m = make()
    m.connect()
    old = m._eventTimer
    m.getMinEventCheckPeriod = lambda: minimum
    assign(m, value)
    assert m.eventCheckPeriod == stored
    assert old.cancelled and m._eventTimer is not old
    assert (m._eventTimer is not None and m._eventTimer.is_alive()) is running
    if running:
        assert m._eventTimer.interval == stored
    warnings = lines(journal, "warning")
    assert warnings == ([] if warning is None else
                        ["Increasing event check period %s to %ss." % (warning, minimum)])


def test_the_unchanged_period_restarts_the_timer(make, journal):
    m = make()
    m.connect()
    old = m._eventTimer
    m.eventCheckPeriod = 0.1
    assert lines(journal, "info") == ["Starting event checking timer: " + ADDRESS,
                                      "Stopped event checking timer: " + ADDRESS,
                                      "Starting event checking timer: " + ADDRESS]
    assert m._eventTimer is not old and m._eventTimer.is_alive()
    old.join(HANG_LIMIT)
    assert not old.is_alive()


def test_a_master_without_events_refuses_a_period(make):
    m = make()
    m.connect()
    timer = m._eventTimer
    m.getMinEventCheckPeriod = lambda: 0
    for assign in (lambda: setattr(m, "eventCheckPeriod", 1),
                   lambda: m.updateEventSettings(0, 1, None, print, None)):
        with pytest.raises(Brandolt.NotSupportedError,
                           match="^Events not supported by this master$"):
            assign()
        assert m._eventCheckPeriod == 0.1 and m._eventTimer is timer and not timer.cancelled
        assert m.getEventCallback(0) is None and not m._threadLock.locked()


class SpyLock:
    """A lock that journals its use."""

    def __init__(self, journal):
        self.lock, self.journal = threading.Lock(), journal

    def acquire(self, blocking=True, timeout=-1):
        self.journal.append(("lock",))
        return self.lock.acquire(blocking, timeout)

    def release(self):
        self.lock.release()

    def __enter__(self):
        self.journal.append(("lock",))
        return self.lock.__enter__()

    def __exit__(self, *exc):
        return self.lock.__exit__(*exc)

    def locked(self):
        return self.lock.locked()


def test_update_without_settings_changes_nothing(make, journal):
    m = make()
    m._connected = True
    m._threadLock = SpyLock(journal)
    assert m.updateEventSettings(0, None, None, None, None) is None
    assert journal == []


def test_update_with_a_period_and_a_call_back(make, journal):
    m = make()
    m._eventCollectionSizes = 0
    m.connect()
    assert m._eventTimer is None
    f = lambda *args: None
    m.updateEventSettings(2, 0.2, None, f, "iodd")
    assert m.getEventCallback(2) is f and m._eventCallbacks[2] == (f, "iodd")
    assert m._eventTimer.interval == 0.2 and m._eventTimer.is_alive()


@pytest.mark.parametrize("period", [2e9, 10 ** 10])
def test_a_period_beyond_a_timer_is_refused_where_it_enters(make, period):
    """The period of updateEventSettings is converted with its bound where
    the call takes it, and nothing changes; the port before it is converted
    first, checked against the master's ports (arguments are converted left
    to right: of two wrong ones, the first is named)."""
    m = make()
    before = m._eventCheckPeriod
    with pytest.raises(ValueError, match=r"^event check period %r is more than a timer can wait "
                                         r"\(at most 1e\+09\)$" % period):
        m.updateEventSettings(0, period, None, None, None)
    with pytest.raises(IndexError, match=r"^port 200 out of range \(ports 0 to 3\)$"):
        m.updateEventSettings(200, period, None, None, None)
    assert m._eventCheckPeriod == before and not m._threadLock.locked()


def test_a_call_back_that_cannot_be_called_changes_no_setting(make):
    """The call-back is refused before the new period and size are applied:
    the timer keeps running at its period."""
    m = make()
    m.connect()
    old, period, sizes = m._eventTimer, m._eventCheckPeriod, m._eventCollectionSizes
    assert period != 0.3
    with pytest.raises(TypeError, match="^Not a callable$"):
        m.updateEventSettings(1, 0.3, 7, 5, None)
    assert m._eventCheckPeriod == period and m._eventCollectionSizes == sizes
    assert m._eventTimer is old and not old.cancelled and old.is_alive()
    assert not m._threadLock.locked()


# ---------------------------------------------------------------------------
# Stopping all threads; the arrival order of buffered raw events.
# ---------------------------------------------------------------------------
def test_stop_all_threads_stops_streaming_and_polling(make, journal):
    m = make()
    m.connect()
    timer = m._eventTimer
    m.streaming = True
    m.stopAllThreads()
    assert journal.of("streamProcessDataStop") == [("streamProcessDataStop", None)]
    assert m.eventCheckPeriod == 0 and m._eventTimer is None and timer.cancelled


def test_stop_all_threads_without_a_period_assigns_nothing(make, journal):
    m = make()
    m._eventCheckPeriod = 0
    m._threadLock = SpyLock(journal)
    m.stopAllThreads()
    assert journal == [("isStreamingActive", None)]


def test_a_failing_streaming_stop_is_raised_after_polling_stopped(make):
    m = make()
    m.connect()
    m.streaming = True

    def fail(*args):
        raise Brandolt.DriverException("stream stuck")
    m.streamProcessDataStop = fail
    with pytest.raises(Brandolt.DriverException, match="stream stuck"):
        m.stopAllThreads()
    assert m.eventCheckPeriod == 0 and m._eventTimer is None


def test_arrival_order_of_buffered_events(make):
    m = make()
    for port in (2, 0, 2):
        m._addEventOrder(port)
    assert m._removeEventOrder() == 2
    assert m._removeEventOrder(2) == 2
    assert list(m.eventOrder) == [0]
    with pytest.raises(ValueError):
        m._removeEventOrder(3)
    m._removeEventOrder()
    with pytest.raises(IndexError):
        m._removeEventOrder()
