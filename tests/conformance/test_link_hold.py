"""The hold of a master's link, for every row of the table: one way of
taking the link in every family, so that a stream's call-back, which runs
inside the tick's hold of the link, reads, writes and discovers on its own
master as its holder; and the gate asked again once the link is held, so
that an exchange that waited for the link while the master was disconnected
or its base driver closed is refused instead of going out."""

import signal
import threading
import time
import warnings

import pytest

from conformance.table import rows
from fakes.threads import LinkTurns, ctrl_c_or_free, held_by_another_thread, value_or_error
from peers.scripted import HANG_LIMIT, WAIT_LIMIT, Pusher
from velmora.base import Brandolt
from velmora.base._KorvaneBase import Korvane


def _streamed_master(row, env, fake):
    """A master of ``row`` to stream from, the port with a device, and a
    discovery through the master's own base driver (None where the row
    does not discover): the discovered one where the row discovers its fake
    master, else the row's subject."""
    if row.discovered is None:
        subject = row.open(env, fake)
        env.closing(subject, row.close)
        base = subject.master.baseDrv
        discover = None if row.discovery is None else lambda: row.discovery(base)
        return subject.master, subject.port, discover
    base, found, port = row.discovered(env, fake)
    env.closing(base, lambda b: b._active and b.close())
    master = base.getMaster(found[0])
    env.closing(master, lambda m: m.connected() and m.disconnect(force=True))
    master.connect()
    return master, port, lambda: row.discovery(base)


# How a call-back of each kind is made to run: started on the master ``m``
# with the function to call back, it answers the function that ends it.
def _timed_stream(row, fake, m, port, call):
    m.streamProcessDataStart(port, sampleTimeMs=50, timedSampling=True,
                             callback=lambda *sample: call())
    return m.streamProcessDataStop


def _master_side_stream(row, fake, m, port, call):
    if row.master_side is None:
        pytest.skip("%s: the fake master does not stream by itself" % row.name)
    m.streamProcessDataStart(port, sampleTimeMs=100, timedSampling=False,
                             callback=lambda *sample: call())
    sample = row.master_side(fake)
    pusher = Pusher(lambda _: sample(), None, period=0.02)

    def stop():
        pusher.close()
        m.streamProcessDataStop()
    return stop


def _event(row, fake, m, port, call):
    """The event polling hands the call-back of the port one event: the
    master's readEvent answers it once (how a family reads its events is
    not what is tried here), then none."""
    from fakes.frontend import FakeIodd

    minimum = m.getMinEventCheckPeriod()
    if not minimum:
        pytest.skip("%s: the master has no events" % row.name)
    K = Korvane
    events = [(port, (0x1800, K.EventType.WARNING, K.EventMode.APPEARED,
                      K.EventSource.DEVICE, 1, 1700000000.5, None), False)]
    m.readEvent = lambda *args, **kwargs: events.pop() if events else (None, None, None)
    m.setEventCallback(port, lambda *event: call(), FakeIodd(m.address, port))
    m.eventCheckPeriod = minimum

    def stop():
        m.eventCheckPeriod = 0
    return stop


CALL_BACKS = {"timed stream": _timed_stream, "master-side stream": _master_side_stream,
              "event": _event}


@pytest.mark.parametrize("kind", sorted(CALL_BACKS))
def test_a_call_back_reads_writes_and_discovers_on_its_own_master(row, env, fake, kind):
    """A control loop: a call-back (of a timed stream, of a master-side
    stream, of the event polling) reads a parameter of its own master,
    writes it, writes the port's process data and makes a discovery
    through the master's base driver. A stream's tick holds the link while
    its call-back runs, so each of these goes on as the link's holder and
    returns what it returns elsewhere; the call-back's source then stops
    and the base driver closes. A call that takes the link another way than
    the gate's hold fails it: a read that never returns (the stream, its
    timer and the close stuck with it) or is refused after its own bound of
    the link, a discovery that never returns (an HTTP discovery that holds
    the base driver's lock, the link its masters' ticks hold, for the whole
    sweep)."""
    m, port, discover = _streamed_master(row, env, fake)
    index, data = row.RW
    outcome, done = {}, threading.Event()
    steps = [("write", lambda: m.write(port, index, 0, data, None)),
             ("read", lambda: m.read(port, index)),
             ("process data out", lambda: m.writeProcessData(port, b"\x00", None))]
    if discover is not None:
        steps.append(("discovery", lambda: bool(discover())))

    def call():
        if done.is_set() or outcome:
            return
        for name, step in steps:
            try:
                outcome[name] = step()
            except Exception as e:
                outcome[name] = "raised %s: %s" % (type(e).__name__, e)
        done.set()

    stop = CALL_BACKS[kind](row, fake, m, port, call)
    try:
        assert done.wait(HANG_LIMIT), "the call-back's calls did not return: %r" % outcome
    finally:
        stop()
    failed = {k: v for k, v in outcome.items() if isinstance(v, str) and v.startswith("raised")}
    assert failed == {}
    assert (outcome["write"], outcome["read"]) == (0, data)
    assert outcome.get("discovery", True) is True
    m.baseDrv.close()
    assert not m.connected()


@pytest.mark.parametrize("end", ["disconnect", "close"])
def test_a_stream_call_back_that_ends_its_master_does_not_wait_for_its_own_tick(
        row, subject, env, end):
    """The call-back of a stream disconnects the stream's master (forced) or
    closes its base driver: the tick holds the link while the call-back runs,
    so the stop of the stream, the disconnect and the close go on as the
    link's holder instead of waiting for the tick, that is for themselves,
    until their bound (made long here, so that such a wait would show as a
    hang). The tick's hold is known by the mark it made, not by the name of
    the thread's function."""
    from velmora.base import _KorvaneBase as KB

    env.monkeypatch.setattr(KB.IoddMasterDriver, "_disconnectLockTimeout", HANG_LIMIT)
    m, port = subject.master, subject.port
    outcome, done = [], threading.Event()

    def callback(*sample):
        if done.is_set() or outcome:
            return
        try:
            outcome.append(m.disconnect(force=True) if end == "disconnect"
                           else m.baseDrv.close())
        except Exception as e:
            outcome.append("raised %s: %s" % (type(e).__name__, e))
        done.set()

    m.streamProcessDataStart(port, sampleTimeMs=50, timedSampling=True, callback=callback)
    assert done.wait(HANG_LIMIT / 2), "the call-back's %s did not return" % end
    assert outcome == [None]
    assert not m.connected() and not m.isStreamingActive()
    if end == "close":
        assert not m.baseDrv._active


def test_a_call_back_whose_master_it_ended_uses_another_base_driver_as_its_own(row, subject,
                                                                              env):
    """The call-back of a stream disconnects the stream's own master, then
    makes a discovery through a UDP base driver of another family (TMG-IP;
    ioFly-IP where the stream's master is a TMG-IP one: one base driver of
    a name is open at a time) and closes that driver. The discovery and the close are that driver's own
    exchanges, of no master: they ask no master's gate. Where the gate of
    whatever master's call runs in the thread is asked (the disconnected
    one's), both are refused "Master not connected" and the refused close
    leaves the driver's UDP socket open for good: the test fails."""
    from conformance.row_iofly_ip import ROW as IOFLY
    from conformance.row_tmg_ip import ROW as TMG

    kin = IOFLY if subject.master.baseDrv.driverName() == "TMG-IP" else TMG
    other, _, _ = kin.discovered(env, kin.peer(env))
    env.closing(other, lambda b: b._active and b.close())
    m, port = subject.master, subject.port
    outcome, done = {}, threading.Event()

    def callback(*sample):
        if done.is_set() or outcome:
            return
        for name, step in (("disconnect", lambda: m.disconnect(force=True)),
                           ("discovery", lambda: bool(kin.discovery(other))),
                           ("close", other.close)):
            try:
                outcome[name] = step()
            except Exception as e:
                outcome[name] = "raised %s: %s" % (type(e).__name__, e)
        done.set()

    m.streamProcessDataStart(port, sampleTimeMs=50, timedSampling=True, callback=callback)
    assert done.wait(HANG_LIMIT), "the call-back's calls did not return: %r" % outcome
    assert outcome == {"disconnect": None, "discovery": True, "close": None}
    assert not other._active and other._udp is None


# What a read of a master gives once its disconnect or its base driver's
# close has returned: the refusal of a master that is not connected.
def _refused(error):
    return isinstance(error, Brandolt.MasterNotConnectedException) or (
        type(error) is Brandolt.DriverException and "No driver registered" in str(error))


# The rows whose exchanges hold the master's link: every family but the
# simulator, whose exchanges reach its simulated device at once in the
# caller's thread, with no link to wait for.
HELD_LINKS = [row for row in rows() if row.name != "Sim"]

# The rows whose exchanges wait for a lock of the link: ioFly-BLE's are
# coroutines that take their turn on the shared event loop, in the order they
# were handed to it.
LOCKED_LINKS = [row for row in HELD_LINKS if row.name != "ioFly-BLE"]


@pytest.mark.parametrize("end", ["disconnect", "close"])
@pytest.mark.parametrize("row", HELD_LINKS, indirect=True, ids=repr)
def test_no_exchange_goes_out_once_a_disconnect_or_close_has_returned(row, subject, end):
    """Two threads read a parameter in a loop and a third writes it, so that
    they wait for the link while another's exchange holds it; the program
    disconnects the master (forced) or closes its base driver. Once that has
    returned, nothing more goes out to the master and every exchange still
    waiting for the link ends with the refusal of a master that is not
    connected. A gate asked before the wait for the link, not once the link
    is held, lets the reads that were waiting go out after the disconnect
    has returned (answering the device's value) and a write write the
    device: the test fails."""
    m, port = subject.master, subject.port
    index, data = row.RW
    m.write(port, index, 0, data, None)
    calls = {"read one": lambda: m.read(port, index), "read two": lambda: m.read(port, index),
             "write": lambda: m.write(port, index, 0, data, None)}
    ended, going = threading.Event(), threading.Barrier(len(calls) + 1)
    late = []     # what an exchange begun after the end had returned gave
    last, answered = {}, []

    def call_on(name):
        going.wait(HANG_LIMIT)
        while True:
            after_end = ended.is_set()
            try:
                got = calls[name]()
            except Exception as e:
                last[name] = e
                if ended.is_set() or _refused(e):
                    return
            else:
                answered.append(got)
                if ended.is_set() and after_end:
                    late.append((name, got))
                    return

    callers = [threading.Thread(target=call_on, args=(n,)) for n in calls]
    for t in callers:
        t.start()
    going.wait(HANG_LIMIT)
    # some exchanges under way: the threads take turns on the link
    while len(answered) < 6 and all(t.is_alive() for t in callers):
        threading.Event().wait(0.005)
    if end == "disconnect":
        m.disconnect(force=True)
    else:
        m.baseDrv.close()
    ended.set()
    carried = row.carried(subject)
    for t in callers:
        t.join(HANG_LIMIT)
    assert not any(t.is_alive() for t in callers)
    assert row.carried(subject) == carried
    assert late == []
    assert {n: type(e).__name__ for n, e in last.items() if not _refused(e)} == {}


def test_a_request_repeated_after_its_time_out_is_not_repeated_once_the_close_has_returned(
        env):
    """REST-IP: a read whose master does not answer in time is repeated by
    the HTTP layer's retries; the base driver closes (its bound shorter than
    the request with its repeats) while the read waits for an answer. Once
    the close has returned, no repeat goes out: a repeat is an exchange like
    any other. A repeat that goes out after the close has returned fails
    it."""
    from conformance.row_rest_ip import ROW
    from peers.scripted import STALL
    from velmora.base import _KorvaneBase as KB

    fake = ROW.peer(env)
    subject = ROW.open(env, fake)
    env.closing(subject, ROW.close)
    m, port = subject.master, subject.port
    index, data = ROW.RW
    m.baseDrv.refreshOptions({"timeout": 0.2})
    env.monkeypatch.setattr(KB.IoddMasterDriver, "_disconnectLockTimeout", 0.1)
    fake.stall_limit = WAIT_LIMIT
    before = len(fake.requests)
    fake.answers[:] = [STALL] * 8
    got = []
    reader = threading.Thread(target=lambda: got.append(value_or_error(lambda: m.read(port, index))))
    reader.start()
    while len(fake.requests) == before and reader.is_alive():
        threading.Event().wait(0.005)
    m.baseDrv.close()
    closed = len(fake.requests)
    reader.join(HANG_LIMIT)
    assert not reader.is_alive()
    fake.answers[:] = []
    assert len(fake.requests) == closed
    assert len(got) == 1 and _refused(got[0]), got


# Requests whose master answers 503 with "Retry-After": a REST-IP read and a
# Balluff master's web page; each made on the row's subject, the row's fake
# set to answer the next request so: (call, fake of the web server).
RETRIED = {
    "REST-IP": (lambda subject: lambda: subject.master.read(subject.port, 16),
                lambda subject: subject.fake),
    "Balluff": (lambda subject: lambda: subject.master._getHtml("/log.htm"),
                lambda subject: subject.fake.web),
}


@pytest.mark.parametrize("end", ["disconnect", "close"])
@pytest.mark.parametrize("row", [row for row in rows() if row.name in RETRIED], indirect=True,
                         ids=repr)
def test_a_request_the_master_asks_to_repeat_later_is_not_repeated_once_it_has_ended(
        row, subject, env, end):
    """The master answers an HTTP request 503 with "Retry-After": urllib3
    counts the repeat, then waits what the answer asks for; the program
    disconnects the master (forced) or closes its base driver during that
    wait. The repeat does not go out: the gate is asked right before it,
    once the wait is over, and the request answers the refusal of a master
    that is not connected; the disconnect or close, which lets the request
    end first, returns after it. A gate asked only when the repeat is
    counted, before the wait, lets the repeated request reach the master and
    answer its value (a REST-IP read, a Balluff master's web page): the test
    fails."""
    call, web = RETRIED[row.name]
    m, fake = subject.master, web(subject)
    request = call(subject)
    request()   # the web request's link made, the master's answer known
    waiting, real_sleep = threading.Event(), time.sleep
    reader = []

    def sleep(seconds):
        # urllib3's wait before the repeat, in the reading thread: until
        # the master counts as not connected (the disconnect or close is
        # under way and waits for the request)
        if threading.current_thread() not in reader:
            return real_sleep(seconds)
        waiting.set()
        deadline = time.monotonic() + HANG_LIMIT
        while m.connected() and time.monotonic() < deadline:
            real_sleep(0.005)

    env.monkeypatch.setattr(time, "sleep", sleep)
    before = len(fake.requests)
    fake.answers[:] = [(503, b"", {"Retry-After": "1"})]
    got = []
    reader.append(threading.Thread(target=lambda: got.append(value_or_error(request))))
    reader[0].start()
    assert waiting.wait(HANG_LIMIT)
    if end == "disconnect":
        m.disconnect(force=True)
    else:
        m.baseDrv.close()
    reader[0].join(HANG_LIMIT)
    assert not reader[0].is_alive()
    assert len(fake.requests) == before + 1
    assert len(got) == 1 and _refused(got[0]), got


# What a deadline worked out by the package (its start plus the bound, less
# a reading, plus that reading again) may differ from the bound's end by:
# the rounding of the sums.
ROUNDING = 1e-9


@pytest.mark.parametrize("end", ["disconnect", "close"])
@pytest.mark.parametrize("row", HELD_LINKS, indirect=True, ids=repr)
def test_a_disconnect_or_close_keeps_its_bound_with_the_polling_on_and_the_link_busy(
        row, subject, env, end):
    """The master polls its events and another thread holds its link (an
    exchange that does not end) when the program disconnects the master
    (setting its ports to a disconnect mode) or closes its base driver, with
    a bound of 2 s: every wait the operation makes (for the master's lock
    and its link, for its turn on them, its sleeps while a polling step
    runs) ends within that bound counted from its start, and the operation
    ends done or refused by name. A wait for a running polling step that
    sleeps 7 x 0.5 s outside the bound, or a drain of the link that begins a
    bound of its own once the port modes have used up the first, fails it.
    The waits are judged on the package's own clock alone: a wait's
    deadline counts from the reading its time-out was worked out from (or
    an earlier one), the bound from the
    operation's last reading before its first wait (its start or a later
    one), so that no margin between a reading of the test's and one of the
    package's is needed, and a wait 50 ms past the bound fails. An attempt
    that does not wait (a time-out of 0) is no wait. The test fails where
    the polling step did not come to wait for the link, or the operation
    did not wait for it."""
    import time

    from conformance.test_link_turns import polling, watched_locks
    from fakes.clock import PackageClock
    from fakes.threads import LinkTurns, held_by_another_thread
    from velmora.base import _KorvaneBase as KB

    bound = 2.0
    env.monkeypatch.setattr(KB.IoddMasterDriver, "_disconnectLockTimeout", bound)
    m, port = subject.master, subject.port
    polls = polling(m, port)
    clock = PackageClock()
    clock.install(env.monkeypatch)
    turns = LinkTurns(clock)
    turns.install(env.monkeypatch)
    _, links = watched_locks(turns, m)
    main, sleeps, sleep = threading.current_thread(), [], time.sleep

    def noted_sleep(seconds):
        if threading.current_thread() is main:
            sleeps.append((clock.begins() + seconds, seconds > 0))
        sleep(seconds)

    env.monkeypatch.setattr(time, "sleep", noted_sleep)
    with held_by_another_thread(links):
        if polls:
            # a polling step under way, its reads waiting for this link
            assert turns.waits(m._eventTimer, 0, HANG_LIMIT)
        clock.mark()
        try:
            if end == "disconnect":
                m.disconnect({"disconnectPortMode": "inactive"}, force=True)
            else:
                m.baseDrv.close()
        except Brandolt.DriverException as e:
            assert "time-out waiting for the" in str(e), e
    start = clock.start(main)
    # the operation read its clock before it waited, and waited for the
    # busy link
    assert start is not None and turns.deadlines(main)
    late = sorted(d - start for d, waited in turns.deadlines(main, True) + sleeps
                  if waited and d > start + bound + ROUNDING)
    assert late == []


@pytest.mark.parametrize("ahead", [False, True], ids=["alone", "behind a read of A"])
def test_a_call_back_that_disconnects_another_master_of_its_link_does_not_wait_for_it(
        env, ahead):
    """IQ2-IP: two masters of one base driver share its link. The call-back
    of a timed stream of master A (its tick holds the link) disconnects
    master B while a read of B holds B's lock and waits for that link,
    alone or behind a read of A that waits for it first. B's read gives its
    wait up wherever it stands in the line (refused as a read whose link
    did not come), and the disconnect, which needs B's lock, is done at
    once; A's read answers once the tick is over. Where each waits for the
    other, the disconnect ends with its bound, refused, or with the read's
    60 s on the link: the test fails."""
    from conformance.row_iq2_ip import OPTIONS, ROW, Iq2TcpMaster
    from velmora.base import _KorvaneBase as KB
    from velmora.base._Korvane import Iq2IpMasterDriver

    # long enough for a loaded machine; the disconnect must not need it
    env.monkeypatch.setattr(KB.IoddMasterDriver, "_disconnectLockTimeout", WAIT_LIMIT)
    subject = ROW.open(env, ROW.peer(env))
    env.closing(subject, ROW.close)
    a = subject.master
    ROW.model_of(env.closing(Iq2TcpMaster("127.0.0.3", 10001)))
    b = env.closing(Iq2IpMasterDriver(a.baseDrv, "127.0.0.3", OPTIONS, True),
                    lambda m: m.connected() and m.disconnect(force=True))
    index, data = ROW.RW
    a.write(0, index, 0, data, None)
    turns = LinkTurns()
    turns.install(env.monkeypatch)
    reads, outcome, done = {}, [], threading.Event()

    def reader(name, m):
        return threading.Thread(target=lambda: reads.update(
            {name: value_or_error(lambda: m.read(0, index))}), name=name)

    readers = ([reader("A", a)] if ahead else []) + [reader("B", b)]

    def callback(*sample):
        if done.is_set() or outcome:
            return
        try:
            # each read holds its master's lock and enters the line of the
            # link this tick holds, A's (where it reads) first
            for t in readers:
                since = turns.mark()
                t.start()
                if not turns.entered(t, since):
                    outcome.append("%s did not wait" % t.name)
                    return
            outcome.append(value_or_error(lambda: b.disconnect(force=True)))
        finally:
            done.set()

    a.streamProcessDataStart(0, sampleTimeMs=50, timedSampling=True, callback=callback)
    try:
        assert done.wait(HANG_LIMIT)
    finally:
        a.streamProcessDataStop()
        for t in readers:
            if t.ident is not None:
                t.join(HANG_LIMIT)
    assert outcome == [None] and not b.connected()
    assert isinstance(reads["B"], Brandolt.QuenlixException), reads
    assert reads.get("A", data) == data


# The rows whose exchanges a silent master leaves waiting on their own link
# (and send again where the family repeats a request): the HTTP masters'
# repeats are their pool's.
SILENT_LINKS = [row for row in HELD_LINKS if row.name not in ("REST-IP", "ifm-IP")]


@pytest.mark.parametrize("end", ["disconnect", "close"])
@pytest.mark.parametrize("row", SILENT_LINKS, indirect=True, ids=repr)
def test_a_request_is_not_sent_again_once_a_disconnect_or_close_has_returned(
        row, subject, env, end):
    """The fake master leaves every request unanswered; a read waits for its
    answer (a short wait, repeated as often as the family repeats a
    request) while the program disconnects the master (forced) or closes
    its base driver with a bound shorter than the read, so that the
    operation leaves the read to its exchange. Once it has disconnected the
    master (a close whose wait for the link ran out is refused by name
    afterwards), nothing more reaches the master, and the read is refused.
    (Where the read holds the master's own lock, the operation cannot get it
    within the bound and is refused, the master left connected.) A gate
    asked when the link is taken, not before each sending, lets an exchange
    send its request again after the disconnect or close has returned: the
    test fails."""
    from fakes.links import read_wait
    from velmora.base import _KorvaneBase as KB

    m, port = subject.master, subject.port
    index, data = row.RW
    env.monkeypatch.setattr(KB.IoddMasterDriver, "_disconnectLockTimeout", 0.1)
    read_wait(m, 0.3)
    peer = getattr(subject.fake, "peer", subject.fake)
    before = len(row.carried(subject))
    peer.ignore = 1000
    got = []
    reader = threading.Thread(target=lambda: got.append(value_or_error(lambda: m.read(port, index))))
    reader.start()
    refused = None
    try:
        while len(row.carried(subject)) == before and reader.is_alive():
            threading.Event().wait(0.005)
        try:
            if end == "disconnect":
                m.disconnect(force=True)
            else:
                m.baseDrv.close()
        except Brandolt.DriverException as e:
            refused = e
        ended = row.carried(subject)
        # an exchange that holds the master's own lock keeps its master
        # connected past the bound (the operation is refused by name)
        connected = m.connected()
    finally:
        reader.join(HANG_LIMIT)
        peer.ignore = 0
    assert not reader.is_alive()
    assert refused is None or "time-out waiting for the" in str(refused), refused
    if not connected:
        assert row.carried(subject) == ended
        assert len(got) == 1 and isinstance(got[0], Exception), got


# What a call-back asks of master B after it has disconnected master A of
# the same base driver: a read of B (B's exchange), and the master
# information at B's address through the base driver (its own request for
# that address, which no call of B's made).
ASKED_OF_B = {
    "a read of B": lambda b, port, index: b.read(port, index),
    "the master information at B's address":
        lambda b, port, index: b.baseDrv.getMasterInfo(b.address, None),
}


@pytest.mark.parametrize("asked", ASKED_OF_B)
def test_a_call_back_that_disconnected_its_master_reads_another_master_of_its_link(env, asked):
    """TMG-IP: two masters of one base driver share its link. The call-back
    of a timed stream of master A (its tick holds the link) disconnects A,
    then reads a parameter of master B, or asks the base driver for the
    master information at B's address: the request runs inside the tick's
    hold of the link, and the gate asked before each of its sendings is
    B's, or none (the base driver's own request), never A's, whose call
    still runs in the thread: so it is answered. (A request of the base
    driver is the call's of the master whose address it names, not of any
    master of the base driver with a call running in the thread.)"""
    from conformance.row_tmg_ip import A, NO_EVENTS, ROW, TmgUdpMaster

    fake = ROW.peer(env)
    subject = ROW.open(env, fake)
    env.closing(subject, ROW.close)
    a, port = subject.master, subject.port
    other = ROW.peer(env, peer=env.closing(TmgUdpMaster("127.0.0.3", fake.peer.port)))
    assert other.peer.port == fake.peer.port and A != "127.0.0.3"
    b = env.closing(ROW.driver(a.baseDrv, "127.0.0.3", NO_EVENTS, True),
                    lambda m: m.connected() and m.disconnect(force=True))
    index, data = ROW.RW
    b.write(port, index, 0, data, None)
    ask = ASKED_OF_B[asked]
    # the answer outside any call-back
    answer = ask(b, port, index)
    assert answer == data if asked == "a read of B" else answer
    outcome, done = [], threading.Event()

    def callback(*sample):
        if done.is_set() or outcome:
            return
        outcome.append(value_or_error(lambda: a.disconnect(force=True)))
        outcome.append(value_or_error(lambda: ask(b, port, index)))
        done.set()

    a.streamProcessDataStart(port, sampleTimeMs=50, timedSampling=True, callback=callback)
    assert done.wait(HANG_LIMIT)
    assert outcome == [None, answer]
    assert not a.connected() and b.connected()


def _links(m):
    """The locks of the master's link: its link lock, and the request lock
    its base driver keeps for it where it keeps one."""
    kept = getattr(m.baseDrv, "_masterThreadLocks", None) or {}
    return [m._commThreadLock] + ([kept[m.address]] if kept.get(m.address) is not None else [])


class FailingLook:
    """A front end's ``connected()`` of the master ``m`` (set on it, its
    connection flag cleared, so that the gate asks it): a Ctrl-C comes out of
    it once, at a question of a thread that ``fails_here()`` names while a
    lock of the master's link (``links``) is held: the gate asked again once
    the link is taken. Any other question it answers with yes. Put back on
    leaving, the master answers as before."""

    def __init__(self, m, links, fails_here):
        self.m, self.links, self.fails_here, self.raised = m, links, fails_here, False

    def __call__(self):
        if not self.raised and self.fails_here() and any(lock.locked() for lock in self.links):
            self.raised = True
            raise KeyboardInterrupt
        return True

    def __enter__(self):
        self.m.connected, self.m._connected = self, False
        return self

    def __exit__(self, *exc):
        del self.m.connected
        self.m._connected = True


def _read_behind_a_holder(m, port, index, links, env):
    """A read in a thread of its own, which waits for the link another thread
    holds, takes it once it is free and meets the failing look: what it came
    to."""
    turns = LinkTurns()
    turns.install(env.monkeypatch)
    got, released = [], threading.Event()

    def read():
        try:
            got.append(m.read(port, index))
        except BaseException as e:  # the Ctrl-C of the gate's look, named by the test
            got.append(e)

    reader = threading.Thread(target=read)
    with FailingLook(m, links, lambda: threading.current_thread() is reader and
                     released.is_set()) as look:
        with held_by_another_thread(links):
            since = turns.mark()
            reader.start()
            assert turns.entered(reader, since), "the read did not wait for the link"
            released.set()
        reader.join(HANG_LIMIT)
    assert not reader.is_alive()
    return look.raised, got[0]


def _a_stream_tick(m, port, index, links, env):
    """The ticks of a timed stream (the link free: taken at once), until one
    meets the failing look: the failed reads they counted."""
    errors = m._pdErrors
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with FailingLook(m, links, lambda: threading.current_thread().name.startswith(
                "StreamTimer")) as look:
            m.streamProcessDataStart(port, sampleTimeMs=50, timedSampling=True)
            deadline = time.monotonic() + HANG_LIMIT
            while not look.raised and time.monotonic() < deadline:
                threading.Event().wait(0.01)
            m.streamProcessDataStop()
    return look.raised, m._pdErrors - errors


TAKES_THAT_LOOK = {"read behind a holder": _read_behind_a_holder,
                   "stream tick": _a_stream_tick}


@pytest.mark.parametrize("take", sorted(TAKES_THAT_LOOK))
@pytest.mark.parametrize("row", LOCKED_LINKS, indirect=True, ids=repr)
def test_a_take_whose_gate_raises_once_the_link_is_held_gives_the_link_back(row, subject, env,
                                                                           take):
    """A read that waits for the link another thread holds, or a stream's
    tick, takes the link; the gate, asked again once the link is held, raises
    there (the front end's connected() ends with a Ctrl-C). The read raises
    it, the tick counts a failed read, and the link goes back: once the
    master answers again, nothing holds the link and the next read answers
    its value. A take whose release guard begins only after that look keeps
    the link for ever, and every later exchange of every master of the link
    waits out its bound."""
    m, port = subject.master, subject.port
    index, data = row.RW
    m.write(port, index, 0, data, None)
    links = _links(m)
    raised, got = TAKES_THAT_LOOK[take](m, port, index, links, env)
    assert raised, "the gate was not asked holding the link"
    assert isinstance(got, KeyboardInterrupt) or got >= 1, got
    assert [lock.locked() for lock in links] == [False] * len(links)
    assert m.read(port, index) == data


def test_a_ctrl_c_ends_the_tmg_ip_disconnects_last_wait_for_the_masters_lock(env):
    """TMG-IP: once the common steps of its disconnect are done, another
    thread takes the master's own lock, which the disconnect's last step
    (the stream buffer of the master dropped) waits for; a Ctrl-C comes that
    another thread of the process takes, so that no wait of the main thread
    is interrupted by it. The disconnect ends with KeyboardInterrupt, heard
    inside that wait while the lock is still held; the master stays
    connected. A wait for the lock taken around the one take hears the
    Ctrl-C only once the lock comes free."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("a Ctrl-C is handled in the main thread only")
    from conformance.row_tmg_ip import ROW

    subject = ROW.open(env, ROW.peer(env))
    env.closing(subject, ROW.close)
    m = subject.master
    # the wait would run far longer than a loaded machine may take
    m._disconnectLockTimeout = 10 * HANG_LIMIT
    held, heard, free, late = threading.Event(), threading.Event(), threading.Event(), []

    def hold():
        with m._threadLock:
            held.set()
            free.wait(10 * HANG_LIMIT)

    holder = threading.Thread(target=hold)
    common_steps = m._disconnectDefault

    def then_held(*args, **kwargs):
        common_steps(*args, **kwargs)
        holder.start()
        assert held.wait(HANG_LIMIT)

    m._disconnectDefault = then_held
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        interrupter = threading.Thread(target=ctrl_c_or_free, args=(
            lambda: held.wait(HANG_LIMIT), None, heard, free, late))
        interrupter.start()
        with pytest.raises(KeyboardInterrupt):
            m.disconnect()
        heard.set()
        interrupter.join(HANG_LIMIT)
    finally:
        signal.signal(signal.SIGINT, before)
        free.set()
        if holder.ident is not None:
            holder.join(HANG_LIMIT)
        del m._disconnectDefault
    assert not late, "the Ctrl-C was heard only once the master's lock came free"
    assert m.connected()
