"""The gate before a master's link, for every row of the table: a master
that is not open (made by getMaster and never connected, disconnected, or
whose base driver is closed) answers as a master that is not connected
(MasterNotConnectedException, or the value its contract gives: no master
or device information, IO-Link state -1), sends nothing by any public call
of its own or of its command sets and starts no stream; a master whose
disconnect has begun starts no event polling; and on a link carried as a
byte stream an exchange and a stream tick never run at once."""

import threading
import warnings
from contextlib import contextmanager

import pytest

from conformance.table import rows
from conformance.test_conformance import _transport_error, _walked
from fakes.frontend import FakeIodd
from fakes.links import read_wait
from fakes.opening import watching
from fakes.threads import TickWaitsAfterTheStop, still_running, value_or_error
from peers.scripted import HANG_LIMIT, WAIT_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB

MNCE = Brandolt.MasterNotConnectedException

# The states of a master that is not open.
NOT_OPEN = ("never connected", "disconnected", "closed")


def not_open(subject, state):
    """The master at the address of ``subject``'s master, in ``state``: its
    base driver closed (the close disconnects it), disconnected, or a master
    the base driver made anew by getMaster (the one before taken out of the
    registry) and never connected."""
    m, base = subject.master, subject.master.baseDrv
    if state == "closed":
        base.close()
        return m
    m.disconnect(force=True)
    if state == "disconnected":
        return m
    KB.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address, True)
    made = base.getMaster(m.address)
    assert not made.connected()
    return made


# What a master that is not open answers: an exchange is refused as one
# with a master that is not connected, and so is a question for its pending
# events, a scan for its devices and an operation over every port of a
# master that knows no ports yet; its master and device information are
# none, its IO-Link state -1 (the master framework's contract). Its event
# settings (KEPT) are refused only where it knows no port yet: those of a
# master that knows its ports (connected once, or told by its family) are
# kept for its next connect, as its call-backs are.
ANSWERS = {
    "read": (lambda m, port, rw: m.read(port, rw[0]), MNCE),
    "write": (lambda m, port, rw: m.write(port, rw[0], 0, rw[1], None), MNCE),
    "readProcessData": (lambda m, port, rw: m.readProcessData(port, None), MNCE),
    "writeProcessData": (lambda m, port, rw: m.writeProcessData(port, b"\x00", None), MNCE),
    "getMasterInfo": (lambda m, port, rw: m.getMasterInfo(), None),
    "getDeviceInfo": (lambda m, port, rw: m.getDeviceInfo(port), None),
    "hasIolink": (lambda m, port, rw: m.hasIolink(port), -1),
    "setEventCollectionSize": (lambda m, port, rw: m.setEventCollectionSize(port, 5), MNCE),
    "updateEventSettings": (lambda m, port, rw: m.updateEventSettings(port, None, 5, None, None),
                            MNCE),
    "getStatusEventAvailable": (lambda m, port, rw: m.getStatusEventAvailable(port), MNCE),
    "getStatusEventAvailable of every port": (lambda m, port, rw: m.getStatusEventAvailable(),
                                              MNCE),
    "readEvent": (lambda m, port, rw: m.readEvent(port), MNCE),
    "readEvent of any port": (lambda m, port, rw: m.readEvent(), MNCE),
    "getPortModes": (lambda m, port, rw: m.getPortModes(), MNCE),
    "setPortModes": (lambda m, port, rw: m.setPortModes(None), MNCE),
    "setPortConfig": (lambda m, port, rw: m.setPortConfig(port, lastPort=False), MNCE),
    "getDevices": (lambda m, port, rw: m.getDevices(), MNCE),
}
KEPT = {"setEventCollectionSize", "updateEventSettings"}


@pytest.mark.parametrize("state", NOT_OPEN)
def test_a_master_that_is_not_open_answers_as_one_not_connected(row, subject, state):
    """The same answers before the first connect, after a disconnect and
    once the base driver is closed, and nothing on the wire; a closed base
    driver's discovery of the master is the registry's refusal. What fails
    it: the raw errors of a master's empty port lists (IndexError,
    ValueError "Port 1 not available", AttributeError of a BLE master's
    missing client), a sending before the refusal, a device read or written
    once its master is disconnected; an event collection size, alone or with
    the other event settings, refused with IndexError "event collection port
    1 out of range" before the first connect, or changed once disconnected;
    the event status of a port answered with a raw IndexError "list index
    out of range" and that of every port with [], no pending event or no
    event (ifm); [] for the modes of every port, with none set; a scan that
    finds no device and answers []; a port configuration taken into a
    disconnected master's cached object (Turck-IP); the event settings of a
    master connected once refused where its call-backs are kept."""
    m = not_open(subject, state)
    wrong = {}
    for name, (call, answer) in ANSWERS.items():
        if name in row.ANSWERS_UNCONNECTED:
            continue
        if name in KEPT and m.numPorts:
            answer = None
        before = row.carried(subject)
        with watching() as opened:
            try:
                got = call(m, subject.port, row.RW)
            except Exception as e:
                outcome = None if answer is MNCE and type(e) is MNCE else \
                    "raised %s: %s" % (type(e).__name__, e)
            else:
                outcome = None if answer is not MNCE and got == answer else \
                    "answered %r" % (got,)
        if row.carried(subject) != before or opened:
            outcome = "%s, and sent %s" % (outcome or "refused", opened or "on the wire")
        if outcome:
            wrong[name] = outcome
    if state == "closed":
        base = m.baseDrv
        with pytest.raises(Brandolt.DriverException) as e:
            base.discover(m.address, {"addrCheck": False})
        assert str(e.value) == "No driver registered for %s." % base.driverName()
    assert wrong == {}


class _ClosedDriver:
    """A base driver whose close has begun, put in a master's place."""

    _closeBegun = True
    _active = False

    @staticmethod
    def driverName():
        return "Closed-Stand-In"


# Ways the base driver of an open master comes to count as closed behind
# the gate's back, after the gate let a read of the master through: each
# changes what the gate reads by another door (the driver's own attribute,
# its class, its whole attribute dictionary, the master's attribute).
CLOSED_BEHIND = {
    "the close mark set": lambda m, mp: mp.setattr(m.baseDrv, "_closeBegun", True),
    "a property of the driver's class": lambda m, mp: mp.setattr(
        type(m.baseDrv), "_closeBegun", property(lambda self: True), raising=False),
    "the driver's attribute dictionary replaced": lambda m, mp: mp.setattr(
        m.baseDrv, "__dict__", dict(vars(m.baseDrv), _closeBegun=True)),
    "the master moved to a closed driver": lambda m, mp: mp.setattr(m, "baseDrv",
                                                                    _ClosedDriver()),
}


@pytest.mark.parametrize("way", CLOSED_BEHIND)
def test_the_gate_refuses_a_master_whose_driver_closed_after_it_let_a_read_through(
        row, subject, way):
    """An open master's write and read go through (the gate has seen it
    open); then its base driver counts as closed, changed by one of the ways
    above and by nothing the package did: the next read is refused as the
    read of a master of a closed driver ("No driver registered for
    <driver>."), and nothing goes out."""
    if subject.fake is None:
        pytest.skip("a master without a wire has no link, and no gate before one")
    m = subject.master
    index, value = row.RW
    m.write(subject.port, index, 0, value, None)
    assert bytes(m.read(subject.port, index)) == value
    # undone before the subject is taken down (its close needs the driver)
    with pytest.MonkeyPatch.context() as mp:
        CLOSED_BEHIND[way](m, mp)
        name = m.baseDrv.driverName()
        before = row.carried(subject)
        with watching() as opened:
            with pytest.raises(Brandolt.DriverException) as e:
                m.read(subject.port, index)
        sent = row.carried(subject) != before or opened
    assert str(e.value) == "No driver registered for %s." % name
    assert not sent


# What the walk of a master that is not open leaves out: its own life (a
# connect would open it; a disconnect or close are refused or end nothing),
# the live plot, which opens a window, commands that reboot or reset a
# master, which the walk of an open master (the judge's reference) must not
# send, and a simulator's port count, which the walk would change under the
# calls after it (it may change in any state).
NOT_WALKED = {"connect", "disconnect", "reconnect", "close", "__del__", "factoryReset",
              "reboot", "reset", "setNumPorts"}
# A discovery of the master's record through its base driver reaches the
# network, not the master's link, and needs no connected master.
DISCOVERIES = {"getIoddMasterBridge"}
# The calls that answer a master that is not open without its link where
# the open master's same call reaches it: their contract gives a master
# that is not connected a value (no master or device information, a USB
# master's none while its port is closed, IO-Link state -1), or they answer
# from what the walk of the open master read (a REST master's description
# tree, read once).
ANSWERED_WITHOUT_LINK = {"getMasterInfo", "getDeviceInfo", "getUsbMasterInfo", "hasIolink",
                         "getTree", "getTreeInfo", "getTreeTags", "helpTree"}


def _walk(row, m, subject):
    """What each public operation of the master and of its command sets
    ("<class>.<operation>") gives when called with plausible values (the
    port with a device where it takes a port): the error it raised (None:
    it answered) and whether anything went out."""
    found = {}
    for receiver, member, args, kwargs in _walked(m, m.baseDrv, subject.port):
        if receiver is m.baseDrv or member.name in NOT_WALKED or "lot" in member.name:
            continue
        name = "%s.%s" % (type(receiver).__name__, member.name)
        before = row.carried(subject)
        error = None
        with watching() as opened:
            try:
                member.func(receiver, *args, **kwargs)
            except Exception as e:
                error = e
        sent = (row.carried(subject) != before or bool(opened)) and \
            member.name not in DISCOVERIES
        found.setdefault(name, (error, sent))
    return found


def _judged(name, error, sent, reference):
    """The fault of the call ``name`` of a master that is not open, or
    None: it sent something; it ended in an error that is neither the
    package's nor the one the open master's same call gives (the call's
    values' doing); or it answered without its link where the open
    master's same call (``reference``: its error and whether it sent)
    reached it, as if the master had nothing to say (no port, no device,
    no event) instead of refusing as a master that is not connected."""
    fault = None
    open_error, open_sent = reference or (None, False)
    if error is not None and not isinstance(error, (Brandolt.QuenlixException,
                                                    NotImplementedError)):
        if _transport_error(error) or reference is None or \
                type(error) is not type(open_error):
            fault = "raised %s: %s" % (type(error).__name__, error)
    elif error is None and open_sent and name.split(".")[-1] not in ANSWERED_WITHOUT_LINK:
        fault = "answered without its link"
    if sent:
        fault = "%s, and sent something" % (fault or "called")
    return fault


@pytest.mark.parametrize("state", NOT_OPEN)
def test_no_call_of_a_master_that_is_not_open_sends_anything(row, subject, state):
    """Every public operation of the master and of its command sets, called
    with plausible values while the master is not open: nothing goes out
    (no request on the fake master's wire, no socket or serial port opened)
    and none ends in a raw error the open master's same call does not give
    (the error of an empty port list, of None where a connection's object
    belongs), and none answers without its link where the open master's
    same call reaches it (ANSWERED_WITHOUT_LINK lists the calls whose
    contract gives a master that is not connected a value). The walk of
    the open master first gives each call's own errors and what it sent;
    a port is the one with a device. An operation that still reaches the
    master (a TCP master's tcpReconnect connecting it again behind the
    registry's back), or a command set's operation over every port that
    answers [] before the first connect (Turck's statistics and diagnosis, a
    SICK REST master's port owners), fails it."""
    m = subject.master
    m.eventCheckPeriod = 0
    # the connection refresh of a master that keeps its link alive would go
    # out in the middle of a call that does not reach the link
    if hasattr(m, "_stopConnRefresh"):
        m._stopConnRefresh()
    if row.SWEEP_WAIT is not None:
        read_wait(m, row.SWEEP_WAIT)
    reference = _walk(row, m, subject)
    m = not_open(subject, state)
    threads = set(threading.enumerate())
    wrong = {}
    for name, (error, sent) in _walk(row, m, subject).items():
        fault = _judged(name, error, sent, reference.get(name))
        if fault:
            wrong[name] = fault
    started = [t.name for t in threading.enumerate() if t not in threads and
               t.name.startswith(("StreamTimer", "EventTimer", "connection timer"))]
    assert wrong == {} and started == []


@pytest.mark.parametrize("state", NOT_OPEN)
def test_a_stream_of_a_master_that_is_not_open_starts_nothing(row, subject, state):
    """A start from several threads at once: each is refused with the
    package's error (a master not connected; the simulator's closed driver
    has no device left at the port), no stream timer starts, the stream
    counters stay and nothing goes out. A stream timer started there would
    run for good (a non-daemon thread: the program never ends), reading the
    device of a disconnected IP master; several starts at once must not end
    in a raw KeyError of the stream buffer."""
    m = not_open(subject, state)
    threads = set(threading.enumerate())
    counted = KB.IoddBaseDriver.numStreamingActive()
    before = row.carried(subject)
    errors = []

    def start():
        try:
            m.streamProcessDataStart(subject.port, sampleTimeMs=50, timedSampling=True,
                                     callback=lambda *sample: None)
        except Exception as e:
            errors.append(e)
        else:
            errors.append(None)

    starting = [threading.Thread(target=start) for _ in range(4)]
    for t in starting:
        t.start()
    for t in starting:
        t.join(HANG_LIMIT)
    assert not any(t.is_alive() for t in starting)
    assert [type(e) for e in errors if not isinstance(e, Brandolt.QuenlixException)] == []
    assert m._pdTimer is None and not m.isStreamingActive()
    assert KB.IoddBaseDriver.numStreamingActive() == counted
    assert [t.name for t in threading.enumerate() if t not in threads] == []
    assert row.carried(subject) == before


# The calls of another thread that would start a master's event polling,
# given (master, port, the master's shortest period): its period set, a
# port's call-back, a port's collection size, all of them at once.
POLLING_STARTS = {
    "eventCheckPeriod": lambda m, port, period: setattr(m, "eventCheckPeriod", period),
    "setEventCallback": lambda m, port, period: m.setEventCallback(
        port, lambda *event: None, FakeIodd(m.address, port)),
    "setEventCollectionSize": lambda m, port, period: m.setEventCollectionSize(port, 7),
    "updateEventSettings": lambda m, port, period: m.updateEventSettings(
        port, period, 7, lambda *event: None, FakeIodd(m.address, port)),
}


@pytest.mark.parametrize("call", sorted(POLLING_STARTS))
def test_no_event_polling_starts_once_a_disconnect_has_begun(row, subject, call):
    """Another thread changes the master's event settings in the middle of
    its disconnect, once the polling has stopped and before the connection
    ends (here as the disconnect asks whether a stream runs: a TMG-IP
    disconnect waits for the link there). The change is taken and kept,
    and no polling starts: once the disconnect has returned no event timer
    of the master is left, nor once its base driver is closed. A timer
    started there polls a disconnected master for good, a thread that keeps
    the program from ending."""
    m, port = subject.master, subject.port
    period = m.getMinEventCheckPeriod()
    if not period:
        pytest.skip("%s: the master has no events" % row.name)
    m.eventCheckPeriod = period
    m.setEventCollectionSize(port, 5)
    name = "EventTimer (%s: %s)" % (m.driverName(), m.address)
    asked, changed = m.isStreamingActive, {}

    def change():
        changed["polling stopped"] = m._eventTimer is None
        changed["outcome"] = value_or_error(lambda: POLLING_STARTS[call](m, port, period))

    def asking(*args, **kwargs):
        if not changed:
            other = threading.Thread(target=change)
            other.start()
            other.join(HANG_LIMIT)
        return asked(*args, **kwargs)

    def polling():
        return [t for t in threading.enumerate() if t.name == name]

    m.isStreamingActive = asking
    try:
        m.disconnect(force=True)
        assert changed == {"polling stopped": True, "outcome": None}
        assert m._eventTimer is None
        # the timer the disconnect stopped ends
        assert still_running(polling()) == []
        m.baseDrv.close()
        assert m._eventTimer is None and polling() == []
    finally:
        del m.isStreamingActive
        if getattr(m, "_eventTimer", None) is not None:
            m._eventTimer.cancel()


# The rows whose link is a byte stream that a stream tick and a caller's
# exchange share: a serial line or a master's TCP connection.
SHARED_STREAMS = [row for row in rows() if row.LATE is not None]


@contextmanager
def _slow_answers_while_streaming(row, subject):
    """A timed stream of the subject's master runs (its first tick seen) while
    the fake master is slow to answer: each answer waits 0.2 s, four stream
    periods. The row's parameter holds its value (``row.RW``)."""
    m, port = subject.master, subject.port
    index, data = row.RW
    m.write(port, index, 0, data, None)
    wire = row.wire(subject)
    ticked = threading.Event()
    m.streamProcessDataStart(port, sampleTimeMs=50, timedSampling=True,
                             callback=lambda *sample: ticked.set())
    try:
        assert ticked.wait(HANG_LIMIT)
        wire.answer_delay = 0.2
        yield wire
    finally:
        wire.answer_delay = 0
        m.streamProcessDataStop()


@pytest.mark.parametrize("row", SHARED_STREAMS, indirect=True, ids=repr)
def test_an_exchange_and_a_stream_tick_take_turns_on_the_link(row, subject):
    """A timed stream runs while the caller reads a parameter, and the fake
    master is slow to answer (each answer waits 0.2 s, four stream periods):
    the tick waits for the caller's exchange and the caller for the tick's,
    so the fake never gets a request while it still owes an answer, and each
    read gets its own answer. A tick that writes its request into the
    caller's exchange makes the two read each other's octets (a read that
    waits for good, or the wrong answer, and a stream thread ending in
    TypeError once the line is closed under it), and fails it."""
    m, port = subject.master, subject.port
    index, data = row.RW
    with _slow_answers_while_streaming(row, subject) as wire:
        reads = [m.read(port, index) for _ in range(3)]
    assert reads == [data] * 3
    assert wire.overlaps == 0


@pytest.mark.parametrize("row", SHARED_STREAMS, indirect=True, ids=repr)
def test_code_on_the_stream_thread_outside_its_tick_waits_for_the_link(row, subject, frontend):
    """A front end's logger that reads from the master when a stream tick
    warns that it could not get the link (another thread's exchange holds
    it, its answer slow to come): that read runs on the stream's thread but
    outside the tick's hold, so it waits for the link as any other thread
    does, the fake master never gets a request while it owes an answer, and
    each read gets its own answer. A master that takes any code on its
    stream thread for the link's holder (by the name of the thread's
    function) sends the logger's read in the middle of the other exchange,
    and the two read each other's answers."""
    m, port = subject.master, subject.port
    index, data = row.RW
    logger = frontend._logger
    logger.logLevel = 2
    asked, warned, read = [], threading.Event(), threading.Event()
    log = logger.log

    def reading_log(level, head, msg, *args):
        log(level, head, msg, *args)
        if "Failed to get lock" in msg and not warned.is_set():
            warned.set()
            try:
                asked.append(m.read(port, index))
            except Exception as e:
                asked.append("raised %s: %s" % (type(e).__name__, e))
            read.set()

    logger.log = reading_log
    try:
        with _slow_answers_while_streaming(row, subject) as wire:
            # the ticks find the link held by these reads, and the first of
            # them warns
            reads = []
            while not warned.is_set() and len(reads) < 50:
                reads.append(m.read(port, index))
            assert warned.is_set()
            reads.append(m.read(port, index))
            # the logger's read is over before the stream stops (a stop
            # would end a wait of the stream's thread for the master's lock)
            assert read.wait(HANG_LIMIT)
    finally:
        logger.log = log
    assert asked == [data]
    assert set(reads) == {data}
    assert wire.overlaps == 0


@pytest.mark.parametrize("row", SHARED_STREAMS, indirect=True, ids=repr)
def test_a_stop_does_not_wait_out_its_bound_for_a_tick_that_waits_for_the_masters_lock(
        row, subject):
    """The stop holds the master's lock and waits for the stream timer's
    thread; a tick that holds the link and whose exchange asks for that lock
    just then gives its exchange up once the stop has cancelled the timer.
    Where each waits for the other, the stop returns only at the end of its
    bound, the tick's thread still alive, and the tick runs after the
    master's disconnect (a refusal warned as a failed read): the test
    fails."""
    m, port = subject.master, subject.port
    # Long enough for a loaded machine; the stop must not need it.
    m._disconnectLockTimeout = WAIT_LIMIT
    m._threadLock = lock = TickWaitsAfterTheStop(m._threadLock)
    m.streamProcessDataStart(port, sampleTimeMs=50, timedSampling=True)
    timer = m._pdTimer
    lock.armed.set()
    if not lock.tick_waits.wait(WAIT_LIMIT):
        lock.armed.clear()
        m.streamProcessDataStop()
        pytest.skip(f"{row.name}: a tick's exchange does not take the master's lock")
    errors = m._pdErrors
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.streamProcessDataStop()
        alive_after_stop = timer.is_alive()
    lock.armed.clear()
    assert not alive_after_stop
    assert m._pdErrors == errors
    assert [str(w.message) for w in caught] == []

