"""A call that a signal handler makes inside an exchange of its own thread,
for every row of the table whose exchange can wait for its answer in the
caller's thread: Python runs the handler in the waiting thread, so the
call stands where its own thread's exchange stands. It is answered at
once: refused by name where it would cut that exchange or wait for it,
answered as anywhere else where it does neither; it never waits for its
own thread, and the interrupted exchange answers its own value.

And a disconnect that a signal handler makes while its thread waits for
the link does not wait for the event polling, whose step waits behind that
very wait."""

import signal
import threading
import time

import pytest

from conformance.table import HTTP_ANSWERS, rows
from conformance.test_link_hold import _refused
from conformance.test_late_answer import signalled_at_the_next_request, two_reads
from conformance.test_link_turns import LOCKED_LINKS, polling, watched_locks
from fakes.links import read_wait
from fakes.threads import LinkTurns, still_running, value_or_error
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT, WAIT_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB

REFUSED = "refused inside an exchange on its link that awaits its answer"
HELD = "refused inside its own thread's hold of the master's lock"


def signals_reach_a_waiting_exchange(row):
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    if row.name == "ioFly-BLE":
        pytest.skip("its exchanges run on the shared loop's thread, never in the caller's")


def assert_refused(got, text=REFUSED):
    assert isinstance(got, Brandolt.DriverException) and text in str(got), got


@pytest.mark.parametrize("end", ["disconnect", "close"])
def test_a_disconnect_or_close_inside_a_waiting_read_is_refused_at_once(row, subject, env, end):
    """A read waits for its answer, which the fake master sends late once a
    signal handler runs in the reading thread; the handler disconnects the
    master, or closes its base driver. The call is refused by name before
    it does anything, the read answers its own value, and the master stays
    connected, its link in step. A master reached over HTTP, whose answer
    comes on its request's own connection (which neither call takes or
    closes), is disconnected or closed at once, and the read still answers
    its own value."""
    if row.NO_LATE_ANSWER != HTTP_ANSWERS:
        signals_reach_a_waiting_exchange(row)
    # a wait for the master's lock would end with this bound
    env.monkeypatch.setattr(KB.IoddMasterDriver, "_disconnectLockTimeout", WAIT_LIMIT)
    m, port = subject.master, subject.port
    index, data = row.RW
    end_call = m.disconnect if end == "disconnect" else m.baseDrv.close
    if row.NO_LATE_ANSWER == HTTP_ANSWERS:
        m.write(port, index, 0, data, None)
        outer, inner = handled_inside(row, subject.fake, end_call, lambda: m.read(port, index))
        assert (outer, inner) == (data, None)
        assert not m.connected()
        return
    outer, inner = inside_a_waiting_read(row, subject, end_call)
    assert outer == data
    assert_refused(inner)
    assert m.connected() and m.baseDrv.isValid()
    assert m.read(port, index) == data


# Calls made inside a read on what the master's own lock guards besides its
# exchanges.
INSIDE_STEPS = {
    "getEventCollectionSize": lambda m, port: m.getEventCollectionSize(port),
    "popEventFifo": lambda m, port: m.popEventFifo(port),
    "setEventCallback": lambda m, port: m.setEventCallback(port, None),
}


def handled_inside(row, wire, call, outer):
    """``call()`` made by a signal handler while ``outer()`` waits for its
    answer, which the fake master ``wire`` sends late once the handler
    runs (after a frame the wait drops, where the row has one). Answers (what the outer call came to, what the handler's call
    came to)."""
    began, outer_done, got = threading.Event(), threading.Event(), {}

    def handler(signum, frame):
        got["inside"] = not outer_done.is_set()
        began.set()
        got["call"] = value_or_error(call)

    waiting_thread = row.NO_LATE_ANSWER == HTTP_ANSWERS
    with signalled_at_the_next_request(row, wire, handler, began, waiting_thread):
        done = value_or_error(outer)
        outer_done.set()
    # the handler ran while the outer call waited for its answer
    assert got.get("inside"), got
    return done, got["call"]


def inside_a_waiting_read(row, subject, call, outer=None):
    """handled_inside on the row's wire, ``outer`` a read of the RW index
    unless given."""
    m, (read, _), _, _, wire = two_reads(row, subject, "indices", b"other value")
    read_wait(m, ANSWER_LIMIT)
    assert wire.settle()
    return handled_inside(row, wire, call, outer or read)


@pytest.mark.parametrize("step", sorted(INSIDE_STEPS))
def test_a_call_on_the_masters_lock_inside_a_waiting_read_is_answered_at_once(
        row, subject, step):
    """A read waits for its answer, which the fake master sends late once a
    signal handler runs in the reading thread; the handler asks the
    master's event collection. Where the read holds the master's own lock
    (the USB, IQ2 and TCP masters' exchanges hold it whole) the call is
    refused by name at once; elsewhere it answers what it answers outside
    the read. The read answers its own value."""
    signals_reach_a_waiting_exchange(row)
    m, port = subject.master, subject.port
    index, data = row.RW
    call = INSIDE_STEPS[step]
    expected = call(m, port)
    outer, inner = inside_a_waiting_read(row, subject, lambda: call(m, port))
    assert outer == data
    if row.EXCHANGE_HOLDS_MASTER_LOCK:
        assert_refused(inner)
    else:
        assert inner == expected
    assert m.read(port, index) == data


def test_a_tcp_masters_exchange_inside_its_waiting_exchange_is_refused_at_once(env):
    """Turck-IP, whose process-data read is one exchange holding the
    master's own lock (the lock of its connection), no link: a signal
    handler's process-data read, or its port modes, while such a read waits
    for its answer is refused by name at once, and the waiting read
    answers its own value."""
    from conformance.row_turck_ip import ROW

    subject = ROW.open(env, ROW.peer(env))
    env.closing(subject, ROW.close)
    m, port = subject.master, subject.port
    alone = m.readProcessData(port, None)
    for call in (lambda: m.readProcessData(port, None), m.getPortModes):
        outer, inner = inside_a_waiting_read(ROW, subject, call,
                                             lambda: m.readProcessData(port, None))
        assert outer == alone
        assert_refused(inner)


@pytest.mark.parametrize("row", LOCKED_LINKS, indirect=True, ids=repr)
def test_a_disconnect_made_while_its_thread_waits_for_the_link_does_not_wait_for_the_polling(
        row, subject, env):
    """Another thread holds the master's link; the main thread's read waits
    for it first in line, then an event polling step comes to wait behind
    it, and a signal handler of the main thread disconnects the master. The
    step cannot come nearer to its end while the handler runs: the
    disconnect stops the polling, the step gives its wait up, and the
    disconnect does not wait for it (each of its waits for the step finds
    the step ended); it is done once the link is free, and the read then
    finds its master disconnected. Where the read holds the master's lock
    while it waits for the link, the disconnect is refused by name at once
    instead."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread only")
    if row.name == "Turck-IP":
        pytest.skip("its event poll is an exchange on the master's own connection, which a "
                    "wait for the base driver's link does not hold up")
    m, port = subject.master, subject.port
    if not m.getMinEventCheckPeriod():
        pytest.skip("the master has no events")
    index, data = row.RW
    m.write(port, index, 0, data, None)
    turns = LinkTurns()
    turns.install(env.monkeypatch)
    _, links = watched_locks(turns, m)
    main, real_sleep = threading.current_thread(), time.sleep
    inside, step_ended, got, failed = threading.Event(), [], {}, []
    held, free = threading.Event(), threading.Event()

    def sleep(seconds):
        # the disconnect's wait for a running polling step: the step ends
        # meanwhile, or the wait is noted as one the step did not end
        if threading.current_thread() is main and inside.is_set():
            deadline = time.monotonic() + WAIT_LIMIT
            while m._eventTimerCbActive and time.monotonic() < deadline:
                real_sleep(0.005)
            step_ended.append(not m._eventTimerCbActive)
            return
        real_sleep(seconds)

    def handler(signum, frame):
        if "disconnect" in got:
            return
        # the link comes free: the read's wait, first in line, cannot take
        # it before the handler returns
        inside.set()
        free.set()
        try:
            got["disconnect"] = value_or_error(lambda: m.disconnect(force=True))
        finally:
            inside.clear()

    def hold():
        for lock in links:
            lock.acquire()
        held.set()
        free.wait(HANG_LIMIT)
        for lock in reversed(links):
            lock.release()

    def drive(since):
        # the read first in line, then the polling step behind it
        if not turns.waits(main, since):
            failed.append("the read did not wait")
        elif not row.MASTER_LOCK_BEFORE_LINK:
            polling(m, port)
            if not turns.waits(m._eventTimer, since):
                failed.append("the polling step did not wait")
        if failed:
            free.set()
            return
        # a signal that comes just before the read's wait begins is handled
        # only once the wait has ended: it is sent again until handled
        while not free.wait(0.2):
            signal.pthread_kill(main.ident, signal.SIGUSR1)

    env.monkeypatch.setattr(time, "sleep", sleep)
    previous = signal.signal(signal.SIGUSR1, handler)
    holder, driver = threading.Thread(target=hold), None
    try:
        holder.start()
        assert held.wait(HANG_LIMIT)
        driver = threading.Thread(target=drive, args=(turns.mark(),))
        driver.start()
        read = value_or_error(lambda: m.read(port, index))
    finally:
        signal.signal(signal.SIGUSR1, previous)
        free.set()
        for t in (holder, driver):
            if t is not None:
                t.join(HANG_LIMIT)
    if failed:
        pytest.fail(failed[0])
    if row.MASTER_LOCK_BEFORE_LINK:
        assert_refused(got["disconnect"], HELD)
        assert read == data
        return
    assert got["disconnect"] is None and not m.connected()
    assert step_ended and all(step_ended), step_ended
    assert isinstance(read, Brandolt.MasterNotConnectedException), read


# Calls a signal handler makes while its thread waits for the master's own
# lock, with what each answers where it is let through.
IN_THE_START = {
    "read": lambda row, m, port: m.read(port, row.RW[0]),
    "disconnect": lambda row, m, port: m.disconnect(force=True),
    "close": lambda row, m, port: m.baseDrv.close(),
    "discover": lambda row, m, port: row.discovery(m.baseDrv) is not None,
}


ENDING = ("disconnect", "close")


@pytest.mark.parametrize("call", sorted(IN_THE_START))
@pytest.mark.parametrize("row", [r for r in rows() if r.EXCHANGE_HOLDS_MASTER_LOCK], ids=repr,
                         indirect=True)
def test_a_call_inside_a_stream_starts_wait_for_the_masters_lock_waits_for_nobody_stuck(
        row, subject, env, call):
    """Thread B reads the master, whose answer the fake master holds back;
    the main thread starts a stream, which waits for the master's own lock
    that B's exchange holds; a signal handler in that wait reads the master,
    disconnects it, closes its base driver or discovers through it, and the
    fake then answers B. Nothing waits out a bound: the handler's call is
    answered (or refused by name), B's read answers its value (or the
    refusal of a master that its handler disconnected), and the start ends:
    refused, and no stream started, where the handler disconnected the
    master or closed its base driver.
    The start's wait cannot move while its handler runs: where the next
    exchange of B's read (a Turck-IP ISDU read is several, each holding the
    master's lock) stands behind that wait, B waits for the start, the
    handler for B's link, and each only gives up at the end of its bound."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread only")
    if call == "discover" and row.discovery is None:
        pytest.skip("the row makes no discovery through its subject's base driver")
    # a disconnect's or close's wait would end with this bound
    env.monkeypatch.setattr(KB.IoddMasterDriver, "_disconnectLockTimeout", WAIT_LIMIT)
    m, port = subject.master, subject.port
    index, data = row.RW
    m.write(port, index, 0, data, None)
    wire = row.wire(subject)
    assert wire.settle()
    turns = LinkTurns()
    turns.install(env.monkeypatch)
    main = threading.main_thread()
    arrived, go, began, got = threading.Event(), threading.Event(), threading.Event(), {}

    def held(request):
        arrived.set()
        go.wait(HANG_LIMIT)
        return []

    def handler(signum, frame):
        if began.is_set():
            return
        began.set()
        go.set()
        got["inside"] = value_or_error(lambda: IN_THE_START[call](row, m, port))

    def read_in_b():
        got["B"] = value_or_error(lambda: m.read(port, index))

    def signal_in_the_wait(since):
        # a signal that comes just before the start's wait begins is handled
        # only once the wait has ended: it is sent again until handled
        if turns.entered(main, since):
            while not began.wait(0.2):
                signal.pthread_kill(main.ident, signal.SIGUSR1)
        go.set()

    wire.before_next_answer = lambda request: [held]
    previous = signal.signal(signal.SIGUSR1, handler)
    b, signaller = threading.Thread(target=read_in_b), None
    try:
        b.start()
        assert arrived.wait(HANG_LIMIT), "B's request did not reach the fake"
        signaller = threading.Thread(target=signal_in_the_wait, args=(turns.mark(),))
        signaller.start()
        got["start"] = value_or_error(lambda: m.streamProcessDataStart(
            port, sampleTimeMs=100, timedSampling=True))
    finally:
        signal.signal(signal.SIGUSR1, previous)
        go.set()
        left = still_running([t for t in (b, signaller) if t is not None])
        streaming = m.isStreamingActive()
        if streaming:
            value_or_error(m.streamProcessDataStop)
    assert began.is_set(), "the start did not wait for the master's lock"
    assert not left
    timed_out = {who: e for who, e in got.items()
                 if isinstance(e, Exception) and "time-out" in str(e)}
    assert timed_out == {}
    inside = got["inside"]
    if not (isinstance(inside, Brandolt.DriverException) and "refused inside" in str(inside)):
        assert inside == {"read": data, "disconnect": None, "close": None,
                          "discover": True}[call], inside
    assert got["B"] == data or (call in ENDING and _refused(got["B"])), got["B"]
    # a master disconnected while the start waited starts no stream
    if call in ENDING:
        assert _refused(got["start"]) and not streaming, got["start"]
    else:
        assert got["start"] is None, got["start"]


def test_a_connects_step_that_asks_for_the_masters_lock_it_holds_is_answered_at_once(
        row, subject):
    """The master connects again with a front end's _setupEventTimer that
    asks the event collection (getEventCollectionSize), which the master's
    own lock guards. Where the connect sets the timer up holding that lock
    (the simulator, the USB masters, REST), the question is refused by name
    at once; elsewhere it is answered; the connect succeeds either way. A
    hold of the lock taken around the one take carries no mark: the
    question waits for its own thread until its bound and fails with the
    lock's time-out."""
    m, port = subject.master, subject.port
    m.disconnect(force=True)
    asked = []

    def set_up():
        asked.append(value_or_error(lambda: m.getEventCollectionSize(port)))
        return type(m)._setupEventTimer(m)

    m._setupEventTimer = set_up
    try:
        m.connect()
    finally:
        del m._setupEventTimer
    if not asked:
        pytest.skip("the family's connect sets up no event timer")
    assert not isinstance(asked[0], Exception) or (
        isinstance(asked[0], Brandolt.DriverException) and HELD in str(asked[0])), asked[0]
    assert m.connected()
