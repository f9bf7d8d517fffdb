"""What every master family does alike, run for each row of the table
(``conftest.py``; one ``row_<family>.py`` a family): the ISDU round trip,
an error answer as ``IOLinkException`` with its code, arguments out of range
refused before anything is sent, an answer for another port, a connect and
disconnect and close that leave no thread and no socket, one statistics
record per exchange, the text form, a close whose master's lock never comes,
a close that keeps its bound while a stream tick does not end, a UDP
close whose link never comes giving up at its bound, and
(families on a byte stream) answers that never shift after a faulty
master's late, repeated or surplus answer. What a master that is not open
does is ``test_link_gate.py``'s."""

import asyncio
import inspect
import json
import os
import socket
import threading
import time

import psutil
import pytest

from conformance.table import Subject, rows
from fakes.child import run_to_end
from fakes.descriptors import open_descriptors
from fakes.frontend import FakeIodd
from fakes.hostile import IndexOnly, shifting
from fakes.links import arrived, read_wait
from fakes.opening import watching
from fakes.threads import WaitsNoted, never_free
from peers.scripted import (ANSWER_LIMIT, HANG_LIMIT, LATE, LATE_FIRST_ANSWER, MISBEHAVIOURS,
                            HttpPeer, ScriptedPeer, http_connections)
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB


def test_a_master_opens_while_its_fake_master_is_slow_to_answer(row, env, fake):
    """The row's master driver connects, and reads what it wrote, while the
    first answer of its fake master comes late, as a loaded machine makes a
    fake's answer come: the set-up every other test of the row stands on
    waits for an answer as long as its fake may take. A row whose set-up
    gives its base driver a short time-out of its own (0.2 s) fails here."""
    peer = getattr(fake, "peer", fake)
    if not isinstance(peer, ScriptedPeer):
        pytest.skip("the fake master of %s is not a scripted peer" % row.name)
    peer.next_answer_delay = LATE_FIRST_ANSWER
    subject = row.open(env, fake)
    env.closing(subject, row.close)
    # the late answer was one the set-up waited for
    assert peer.next_answer_delay == 0
    m, port = subject.master, subject.port
    index, data = row.RW
    assert m.connected() and m.write(port, index, 0, data, None) == 0
    assert m.read(port, index) == data


def test_isdu_write_and_read_back(row, subject):
    m, port = subject.master, subject.port
    index, data = row.RW
    assert m.write(port, index, 0, data, None) == 0
    assert m.read(port, index) == data


def test_an_error_answer_is_an_io_link_exception_with_its_code(row, subject):
    m, port = subject.master, subject.port
    index, code = row.ERROR
    with pytest.raises(Brandolt.IOLinkException) as e:
        m.read(port, index)
    assert e.value.code == code
    # named by the caller's device object, or as the row says
    with pytest.raises(Brandolt.IOLinkException) as e:
        m.read(port, index, 0, None, FakeIodd(errorTexts={code: "device says no"}))
    assert (e.value.code, e.value.message) == (code, row.NAMED_ERROR or "device says no")


@pytest.mark.parametrize("call", [
    lambda m, port: m.read(256, 16),
    lambda m, port: m.read(-1, 16),
    lambda m, port: m.read(port, 65536),
    lambda m, port: m.read(port, 16, 256),
    lambda m, port: m.write(port, 70000, 0, b"A", None),
], ids=["port 256", "port -1", "index 65536", "subindex 256", "write index 70000"])
def test_arguments_out_of_range_send_nothing(row, subject, call):
    before = row.sent(subject)
    with pytest.raises(row.OUT_OF_RANGE):
        call(subject.master, subject.port)
    assert row.sent(subject) == before


@pytest.mark.parametrize("row, call", [
    pytest.param(row, call, id=f"{row.name}-{name}")
    for row in rows() for name, call in row.OVERFLOWS.items()], indirect=["row"])
def test_values_that_do_not_fit_raise_the_overflow_error_and_send_nothing(row, subject, call):
    before = row.sent(subject)
    with pytest.raises(OverflowError) as e:
        call(subject.master, subject.port)
    # a caller that catches the value error sees it as well
    assert isinstance(e.value, ValueError)
    assert row.sent(subject) == before


# The families whose multi-data operations run the caller's collection (a
# REST master runs the global collection alone; ioFly and IQ2 masters and
# the write of an ifm master offer none).
COLLECTIONS_RUN = {
    "readMultiData": {"Balluff", "TMG-IP", "TMG-USB", "Sim", "ifm-IP", "ifm-USB", "Turck-IP"},
    "writeMultiData": {"Balluff", "TMG-IP", "TMG-USB", "Sim", "Turck-IP"},
}


@pytest.mark.parametrize("coll", [None, "entries", 5], ids=["None", "text", "number"])
@pytest.mark.parametrize("row, name", [
    pytest.param(row, name, id=f"{row.name}-{name}")
    for name, families in COLLECTIONS_RUN.items() for row in rows() if row.name in families],
    indirect=["row"])
def test_a_multi_data_collection_that_is_no_list_is_refused_before_anything_is_sent(
        row, subject, name, coll):
    mode = KB.IoddMasterDriver.MultiDataWriteMode.MDW_ERR_RETURN
    more = () if name == "readMultiData" else ({"processData": b"\x00"}, mode)
    before = row.sent(subject)
    with pytest.raises(TypeError, match=r"^coll .* is not a list$"):
        getattr(subject.master, name)(coll, [set(), set(), set()], *more)
    assert row.sent(subject) == before


# The families whose prepareMultiData takes a DEVICE entry's port from its
# device object.
DEVICE_ENTRIES = {"Balluff", "TMG-IP", "TMG-USB", "Turck-IP", "ifm-IP", "ifm-USB"}


@pytest.mark.parametrize("row", [r for r in rows() if r.name in DEVICE_ENTRIES], ids=repr,
                         indirect=True)
def test_a_device_entry_of_a_function_not_run_is_refused_before_its_device_is_asked(
        row, subject):
    """A function the master does not run in a collection is refused first,
    also for a DEVICE entry whose argument is no device object: the global
    collection is left as it was and nothing is sent."""
    F = KB.MultiDataFunc
    g = ({1}, set(), set())
    before = row.sent(subject)
    with pytest.raises(Brandolt.DriverException,
                       match="^Function not supported for multi data by this master$"):
        subject.master.prepareMultiData(F.DEVICE + F.RAW, g, [2])
    assert g == ({1}, set(), set())
    assert row.sent(subject) == before


def test_an_answer_for_another_port(row, subject):
    m = subject.master
    error, text = row.OTHER_PORT
    with pytest.raises(error) as e:
        m.read(row.other_port(subject), 16)
    assert type(e.value) is error and str(e.value) == text
    # the link is in step: the next exchange gets its own answer
    index, data = row.RW
    m.write(subject.port, index, 0, data, None)
    assert m.read(subject.port, index) == data


def sockets_and_files(peer_ports):
    """The descriptors of the process (``open_descriptors``) that are not the
    fake master's: its sockets are on its own ports, and a fake web server's
    connections are on its record (one it has shut down and not yet closed
    is listed with no port)."""
    theirs = {str(c.fd) for c in psutil.Process().net_connections(kind="inet")
              if c.laddr and c.laddr.port in peer_ports}
    theirs |= {str(fd) for fd in http_connections()}
    return {(fd, target) for fd, target in open_descriptors() if fd not in theirs}


def left_open(files, peer_ports):
    """The descriptors opened since ``files`` (a ``sockets_and_files``) and
    still open, the fake master's not counted. One that something else in
    the process (an earlier test's leftover) closed meanwhile is not the
    test's; a socket left open on its number is."""
    return sockets_and_files(peer_ports) - files


def test_connect_disconnect_and_close_leave_no_thread_and_no_socket(row, env, fake):
    """A stopped timer's thread may end after the stop has returned; the
    fake web server's request threads end on their own time."""
    ports = row.peer_ports(fake)
    threads, files = set(threading.enumerate()), sockets_and_files(ports)
    s = env.closing(row.open(env, fake), row.close)
    index, data = row.RW
    s.master.write(s.port, index, 0, data, None)
    row.close(s)
    started = [t for t in threading.enumerate()
               if t not in threads and "process_request_thread" not in t.name]
    for t in started:
        t.join(HANG_LIMIT)
    assert [t.name for t in started if t.is_alive()] == []
    assert left_open(files, ports) == set()


def test_a_connect_without_the_process_statistics_is_refused_before_anything(row, env, fake,
                                                                            monkeypatch):
    """The process's statistics (IoddBaseDriver.globalStat) are the front
    end's, or made by the import of _Korvane: a master's connect without them
    is refused first, with the package's error naming them, and leaves no
    master active (not an attribute error of None once it is connected)."""
    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat", None)
    monkeypatch.setattr(env, "statistics", lambda *drivers: None)
    registry = KB.IoddBaseDriver.commonDrivers
    active = dict(registry._openMasters)
    with pytest.raises(Brandolt.DriverException, match="^IoddBaseDriver.globalStat is not set"):
        env.closing(row.open(env, fake), row.close)
    assert registry._openMasters == active


def test_a_close_whose_master_lock_never_comes_leaves_the_master_connected(row, env, fake):
    """The close waits for the master's lock once, within the master's
    bound, and ends with the time-out: nothing of the master has changed (it
    stays connected and registered on its open transport, its base driver
    open, a keep-alive running), so that a later exchange and a later close
    go through."""
    ports = row.peer_ports(fake)
    files = sockets_and_files(ports)
    subject = env.closing(row.open(env, fake), row.close)
    # the descriptors of the master's transport
    transport = left_open(files, ports)
    files |= transport
    master, base = subject.master, subject.master.baseDrv
    registry = KB.IoddBaseDriver.commonDrivers
    keepAlive = getattr(master, "_refreshConnTimer", None)
    with never_free(master) as never, \
            pytest.raises(Brandolt.DriverException, match="time-out waiting for the lock$"):
        base.close()
    assert len(never.bounds) == 1 and 0 < never.bounds[0] <= master._disconnectLockTimeout
    assert master.connected() and base._active
    assert registry.getActiveMasterDriver(master.address) is master
    assert registry.getBaseDriver(type(base)) is base
    assert getattr(master, "_refreshConnTimer", None) is keepAlive
    # nothing of the transport closed, nothing opened
    assert transport <= sockets_and_files(ports)
    assert left_open(files, ports) == set()
    index, data = row.RW
    master.write(subject.port, index, 0, data, None)
    assert master.read(subject.port, index) == data
    base.close()
    assert not master.connected() and not base._active


# A master's bound in the close below, the part of it another thread holds
# the master's lock, and the part of a second a wait's deadline may lie
# beyond the bound on a loaded machine (the clock is read once the driver
# has asked for the wait).
CLOSE_BOUND, LOCK_HELD, DEADLINE_SLACK = 2.0, 1.6, 0.3


# Timed streams on every row; a master-side stream where the fake master
# samples by itself (the simulator), whose stop reads the master's last
# samples holding the link.
BLOCKED_STREAMS = [pytest.param(row, True, id="%s-timed" % row.name) for row in rows()] + [
    pytest.param(row, False, id="%s-master-side" % row.name) for row in rows()
    if row.name == "Sim"]


@pytest.mark.parametrize("row, sampling", BLOCKED_STREAMS, indirect=["row"])
def test_a_close_keeps_its_bound_while_a_stream_tick_does_not_end(row, subject, sampling):
    """A stream whose call-back does not return (its tick holds the master's
    link) while another thread holds the master's lock for most of the
    master's bound: the close waits for the lock, and then for the tick's
    thread and for the link (the last read of a master-side stream, a
    master's disconnect command) only as long as the bound has left: every
    wait's deadline lies within the bound counted from the close's start.
    A stop that waits a further second for the tick's thread, or a last read
    of a master-side stream that waits one more for the link, fails it."""
    m, base, port = subject.master, subject.master.baseDrv, subject.port
    m._disconnectLockTimeout = CLOSE_BOUND
    running, release = threading.Event(), threading.Event()

    def callback(*sample):
        if not running.is_set():
            running.set()
            release.wait(HANG_LIMIT)

    m.streamProcessDataStart(port, sampleTimeMs=250, timedSampling=sampling, callback=callback)
    deadlines = []
    link = m._commThreadLock
    try:
        assert running.wait(HANG_LIMIT)
        timer = m._pdTimer
        join = timer.join

        def recorded_join(timeout=None):
            deadlines.append(time.monotonic() + (timeout if timeout is not None else 1e9))
            return join(timeout)

        timer.join = recorded_join
        m._commThreadLock = WaitsNoted(link, deadlines)
        holding = threading.Event()

        def hold():
            with m._threadLock:
                holding.set()
                release.wait(LOCK_HELD)

        holder = threading.Thread(target=hold)
        holder.start()
        assert holding.wait(HANG_LIMIT)
        start = time.monotonic()
        try:
            base.close()
        except Brandolt.DriverException:
            pass    # the tick keeps the link: what the close could not end stays
        holder.join(HANG_LIMIT)
    finally:
        release.set()
        m._commThreadLock = link
    late = [round(d - start - CLOSE_BOUND, 3) for d in deadlines
            if d > start + CLOSE_BOUND + DEADLINE_SLACK]
    assert late == []


# The class's bound in the close below: far beyond the master's, so that a
# wait of the class's bound, or of any fixed length of its own, shows.
CLASS_BOUND = 600.0


def test_a_udp_close_gives_up_on_the_link_at_what_is_left_of_its_bound(row, subject,
                                                                      monkeypatch):
    """A UDP base driver's close disconnects its master, then waits for the
    link (the base driver's lock, held by another thread for good) before
    it closes the socket: that wait keeps what is left of the close's
    bound, the master's (its _disconnectLockTimeout, far below the
    class's), and the close gives up with the time-out of the link lock,
    the socket left open for a later close. The bound the wait asked for
    shows it: a wait of a bound of its own (a fixed one, or the class's)
    held the close far past its bound, which no test of the close's
    duration caught within its own generous limit."""
    m, base = subject.master, subject.master.baseDrv
    if not hasattr(base, "initUdp"):
        pytest.skip("%s has no UDP socket" % row.name)
    monkeypatch.setattr(KB.IoddMasterDriver, "_disconnectLockTimeout", CLASS_BOUND)
    m._disconnectLockTimeout = CLOSE_BOUND
    sock = base._udp
    with never_free(base) as never, pytest.raises(
            Brandolt.DriverException, match="^%s: time-out waiting for the link lock$"
            % base.driverName()):
        base.close()
    # the one wait for the link asked for no more than the bound had left
    assert len(never.bounds) == 1 and 0 < never.bounds[0] <= CLOSE_BOUND, never.bounds
    assert not m.connected() and not base._active
    assert base._udp is sock and sock.fileno() != -1
    base.close()
    assert base._udp is None and sock.fileno() == -1


def test_a_leak_check_counts_what_the_test_left_open_not_what_others_closed():
    """A descriptor that something else in the process (an earlier test's
    fake or connection, closed by its own thread) closes during the check is
    not the test's; a socket the test leaves open is, also on the number of
    one closed meanwhile."""
    closed_meanwhile, reused = socket.socket(), socket.socket()
    try:
        files = sockets_and_files(set())
        closed_meanwhile.close()
        assert left_open(files, set()) == set()
        # a new socket of the test on the number of one closed meanwhile
        with socket.socket() as leaked:
            os.dup2(leaked.fileno(), reused.fileno())
        assert {fd for fd, _ in left_open(files, set())} == {str(reused.fileno())}
    finally:
        reused.close()


def test_a_fake_web_servers_connection_is_not_counted_between_its_shutdown_and_its_close():
    """The client has closed; the fake's thread has shut its side down and
    is held before the close: the socket is still open, in a state the
    system's tables of sockets no longer list."""
    held, go = threading.Event(), threading.Event()

    def before_close(conn):
        held.set()
        go.wait(HANG_LIMIT)

    fake = HttpPeer()
    try:
        fake.beforeClose = before_close
        ports = {int(fake.address.rsplit(":", 1)[1])}
        files = sockets_and_files(ports)
        with socket.create_connection(("127.0.0.1", min(ports))) as client:
            client.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            while not answer.endswith(b"\r\n\r\n"):   # the page is empty
                more = client.recv(4096)
                assert more, answer
                answer += more
        assert held.wait(HANG_LIMIT)
        assert left_open(files, ports) == set()
    finally:
        go.set()
        assert fake.close()


# Operations the walk of a closed driver leaves out: the close itself (its
# repeat is the close's own test) and the live plot, which opens a window.
NOT_WALKED = {"close", "__del__"}
NOT_WALKED_PATTERN = r".*[Pp]lot.*"

# The raw errors of a transport: a call of a closed driver that ends in one
# has reached for the master.
def _transport_error(error):
    import urllib3

    return isinstance(error, (OSError, urllib3.exceptions.HTTPError))


def _walked(m, base, port=1):
    """(receiver, member, args, kwargs) of every public operation of the
    closed base driver ``base``, of its master ``m`` and of the master's
    command sets, with the sweep's valid values for their required
    parameters (``fakes.sweep``), ``port`` where they take a port."""
    import re

    from fakes import sweep

    receivers = [m, base]
    if getattr(m, "commands", None) is not None:
        receivers.append(m.commands)
    receivers += sweep._vendor_commands(m)
    context = {"port": port, "index": 16, "address": m.address, "master": m, "base": base,
               "device": None}
    for receiver, member in sweep.assign(sweep.surface_members(), receivers, False):
        if receiver is None or member.kind != "method" or member.name in NOT_WALKED or \
                re.fullmatch(NOT_WALKED_PATTERN, member.name):
            continue
        args, kwargs = [], {}
        for p in sweep._swept_params(member):
            if p.default is not p.empty:
                continue
            role = sweep.surface.given_role(member, p.name)
            value = sweep.valid_value(sweep.Place(receiver, member, p, context), role)
            if value is sweep.SKIP:
                value = None
            if p.kind == p.POSITIONAL_ONLY:
                args.append(value)
            else:
                kwargs[p.name] = value
        yield receiver, member, args, kwargs


def test_a_closed_driver_sends_nothing_by_any_call(row, subject):
    """Every public operation of a closed base driver, of its master and of
    the master's command sets, called with plausible values: none sends
    anything (no request on the fake master's wire, no socket made or
    connected by the call) and none ends in a raw error of a transport
    (an OSError, an error of urllib3); each is refused (DriverException "No
    driver registered for <driver>.", the family's refusal of a closed
    master), or fails on its plausible values, or answers from what the
    driver holds. An HTTP master's web call or an HTTP base driver's request
    that goes out to the master (ifm-IP's raising urllib3's raw
    ProtocolError), a Turck-IP driver that connects to port 80 and an
    initHttp that makes a pool are each caught. ``STILL_SENDING`` lists what
    still goes out."""
    m, base = subject.master, subject.master.baseDrv
    base.close()
    assert not base._active
    wrong = {}
    for receiver, member, args, kwargs in _walked(m, base):
        before = row.carried(subject)
        outcome = None
        with watching() as opened:
            try:
                member.func(receiver, *args, **kwargs)
            except Exception as e:
                if _transport_error(e):
                    outcome = "raised %s: %s" % (type(e).__name__, e)
        if row.carried(subject) != before or opened:
            outcome = "%s, and sent %s" % (outcome or "called", opened or "on the wire")
        name = "%s.%s" % (type(receiver).__name__, member.name)
        if outcome and name not in STILL_SENDING:
            wrong[name] = outcome
    assert wrong == {}


# What a closed driver still sends, which the walk above lets pass (by
# "<receiver's class>.<operation>").
STILL_SENDING = set()


def test_a_closed_driver_opens_no_udp_socket_again(row, subject):
    """A closed driver's initUdp is refused as its initHttp is, with the
    registry's refusal of a closed driver, and opens no socket; so the
    masters the close disconnected stay silent, and so does the driver's
    discovery. A new socket on the closed driver would let its masters read,
    write and stream again and a discovery broadcast, and would stay open
    until a second close."""
    m, port, base = subject.master, subject.port, subject.master.baseDrv
    if not hasattr(base, "initUdp"):
        pytest.skip("%s has no UDP socket" % row.name)
    base.close()
    with watching() as opened, pytest.raises(Brandolt.DriverException) as e:
        base.initUdp(0)
    assert str(e.value) == "No driver registered for %s." % base.driverName()
    assert opened == [] and base._udp is None
    index, data = row.RW
    before = row.carried(subject)
    for call in (lambda: m.write(port, index, 0, data, None), lambda: m.read(port, index),
                 lambda: base.discover(m.address), lambda: base.discover()):
        with pytest.raises(Brandolt.QuenlixException):
            call()
    assert row.carried(subject) == before


CLOSED_DRIVER_MASTERS = {
    "getMaster": lambda m, base: base.getMaster(m.address),
    "getMaster and connect": lambda m, base: base.getMaster(m.address, None, True),
    "connect": lambda m, base: m.connect(),
}


@pytest.mark.parametrize("call", list(CLOSED_DRIVER_MASTERS))
def test_a_closed_driver_opens_no_link_to_a_master(row, subject, call):
    """Once its base driver is closed, the driver makes no master and its
    masters connect no more: getMaster of the master's address (with or
    without connect) and the connect of the master it made before are
    refused with the registry's refusal of a closed driver, DriverException
    "No driver registered for <driver>." (a family without links may keep
    its own, ``CLOSED_MASTER``), before a serial port or socket is opened
    and before anything goes out; no master is registered. A master that
    opens its link and sends its connect or information request before it
    meets the registry's refusal fails it."""
    m, base = subject.master, subject.master.baseDrv
    registry = KB.IoddBaseDriver.commonDrivers
    base.close()
    error, text = row.CLOSED_MASTER.get(call.split()[0], (
        Brandolt.DriverException, "No driver registered for %s." % base.driverName()))
    before = row.carried(subject)
    with watching() as opened, pytest.raises(Exception) as e:
        CLOSED_DRIVER_MASTERS[call](m, base)
    assert (type(e.value), str(e.value)) == (error, text)
    assert opened == []
    assert row.carried(subject) == before
    assert not registry.checkMasterDriver(m.address) and not m.connected()


# The families whose connect a close of their base driver may meet: every
# one with a link (the simulator's is one step under its master's lock).
# The longest a step of the race is waited for (seconds): each comes at
# once, a loaded machine gets this much.
RACE_LIMIT = 30.0

RACED = ["ifm-IP", "REST-IP", "ioFly-IP", "Turck-IP", "IQ2-IP", "TMG-IP", "Balluff", "TMG-USB",
         "ifm-USB", "IQ2-USB", "ioFly-BLE"]

# The step of the connect whose answer is held back: the master
# information, or where the connect asks more after it (its later requests
# would meet the closed driver's refusal on their own), its last request.
HELD_BACK = {"ifm-IP": "_activatePorts"}

# How the connect that the close meets is made: the master made before is
# connected again, or a new master of its address is made connected (the
# driver's constructor and its registration; a driver whose masters are
# coroutine operations makes them by its getMaster).
RACED_CONNECTS = {
    "connect": lambda m, base: m.connect(),
    "new master": lambda m, base: (base.getMaster(m.address, None, True) if base.isAsync()
                                   else type(m)(base, m.address, None, True)),
}


def _close_under_way(base, closing):
    """Whether the close in the thread ``closing`` holds the driver's close
    lock now (or has ended already)."""
    lock = base.__dict__.get("_closeLock")
    return not closing.is_alive() or (lock is not None and repr(lock).startswith("<locked"))


def _while_held(monkeypatch, owner, step, call, meanwhile):
    """Runs ``call()`` in a worker thread and holds it in the step ``step`` of
    the class ``owner`` (a method; its first call only): the step's answer
    is held back while ``meanwhile()`` runs in this thread, then given. A
    step that answers an awaitable (a coroutine operation on the shared
    loop) holds its awaiting instead, the loop left free. Answers the
    outcome of ``call``, ("returned", value) or ("raised", error), and what
    ``meanwhile`` answered; the worker has ended (waited for
    ``RACE_LIMIT``)."""
    answered, go = threading.Event(), threading.Event()
    asked = getattr(owner, step)

    async def after_go(answer):
        for _ in range(int(RACE_LIMIT / 0.01)):
            if go.is_set():
                break
            await asyncio.sleep(0.01)
        assert go.is_set()
        return await answer

    def held_back(*args, **kwargs):
        answer = asked(*args, **kwargs)
        if answered.is_set():
            return answer
        answered.set()
        if inspect.isawaitable(answer):
            return after_go(answer)
        assert go.wait(RACE_LIMIT)
        return answer

    monkeypatch.setattr(owner, step, held_back)
    outcome = []

    def run():
        try:
            outcome.append(("returned", call()))
        except BaseException as e:
            outcome.append(("raised", e))

    calling = threading.Thread(target=run)
    calling.start()
    try:
        assert answered.wait(RACE_LIMIT), "the call did not reach %s" % step
        found = meanwhile()
    finally:
        go.set()
        calling.join(RACE_LIMIT)
        monkeypatch.setattr(owner, step, asked)
    assert not calling.is_alive()
    return outcome[0], found


def _close_during(monkeypatch, owner, step, base, call):
    """``call()`` held in the step ``step`` of ``owner`` (``_while_held``)
    while another thread closes ``base``, until that close has begun (it
    holds the driver's close lock, or has ended). Answers the outcomes by
    name ("call", "close"): ("returned", value) or ("raised", error); both
    threads have ended."""
    outcome = {}

    def close():
        try:
            outcome["close"] = ("returned", base.close())
        except BaseException as e:
            outcome["close"] = ("raised", e)

    closing = threading.Thread(target=close)

    def meanwhile():
        closing.start()
        for _ in range(int(RACE_LIMIT / 0.01)):
            if _close_under_way(base, closing):
                break
            threading.Event().wait(0.01)

    try:
        outcome["call"], _ = _while_held(monkeypatch, owner, step, call, meanwhile)
    finally:
        if closing.ident is not None:
            closing.join(RACE_LIMIT)
    assert not closing.is_alive()
    return outcome


@pytest.mark.parametrize("held", ["answer", "_connectStat"])
@pytest.mark.parametrize("how", list(RACED_CONNECTS))
def test_a_close_racing_a_connect_ends_it_with_the_package_error(row, subject, monkeypatch, how,
                                                                held):
    """A close of the base driver while a master's connect waits for its
    master's answer (``HELD_BACK``), or in its connect time, the step after
    its registration as connected master: the step is held until the close
    has begun, then goes on. The connect ends with the refusal of a closed
    driver, DriverException "No driver registered for <driver>.", and leaves
    the master neither connected nor registered (a connect past its
    registration ends, and the close disconnects it; a new master's
    constructor is refused at its own registration and disconnects it,
    taking its registration as connected master back); the close ends
    without error and the driver is closed. The test fails on a connect that
    meets the registry's raw KeyError naming the driver's class, on a close
    that fails "No active master registered for <address>." and leaves the
    master connected, and on a new master refused at its registration that
    leaves its registration as connected master behind."""
    if row.name not in RACED:
        pytest.skip("%s: no connect on a link" % row.name)
    m, base = subject.master, subject.master.baseDrv
    registry = KB.IoddBaseDriver.commonDrivers
    m.disconnect(force=True)
    if how == "new master":
        registry.removeMasterDriver(m.address, True)
    step = HELD_BACK.get(row.name, "getMasterInfo") if held == "answer" else held
    outcome = _close_during(monkeypatch, type(m), step, base,
                            lambda: RACED_CONNECTS[how](m, base))
    kind, error = outcome["call"]
    if (how, held) == ("connect", "_connectStat"):
        assert kind == "returned"
    else:
        assert (kind, type(error), str(error)) == (
            "raised", Brandolt.DriverException,
            "No driver registered for %s." % base.driverName())
    assert outcome["close"] == ("returned", None)
    assert not base._active
    assert not registry.checkMasterDriver(m.address)
    assert not registry.checkActiveMasterDriver(m.address)
    assert not m.connected() and not m._eventTimer
    assert not getattr(m, "_refreshConnTimer", None)


def test_a_read_that_a_close_stops_the_shared_loop_under_ends_with_the_package_error(
        row, subject, monkeypatch):
    """A family whose operations are coroutines on the shared loop: a read
    whose exchange waits while the program closes the base driver, whose
    close stops the loop under it, ends with the registry's refusal of a
    closed driver, DriverException "No driver registered for <driver>.", as
    soon as the loop has stopped. The builtin RuntimeError "the shared event
    loop stopped before the operation finished" fails it."""
    m, port, base = subject.master, subject.port, subject.master.baseDrv
    if not base.isAsync():
        pytest.skip("%s: no coroutine operations on the shared loop" % row.name)

    def closed_to_its_end():
        closing = threading.Thread(target=base.close)
        closing.start()
        closing.join(RACE_LIMIT)
        return closing.is_alive()

    outcome, still_closing = _while_held(monkeypatch, type(m), "_writeCmdEx",
                                         lambda: m.read(port, row.RW[0]), closed_to_its_end)
    assert not still_closing and not base._active
    kind, error = outcome
    assert (kind, type(error), str(error)) == (
        "raised", Brandolt.DriverException, "No driver registered for %s." % base.driverName())


# The steps of a connect at which the README's race holds it: its master
# information, before the master is registered as connected, and its
# connect time, the step after that registration.
README_RACE_STEPS = ["getMasterInfo", "_connectStat"]


@pytest.mark.parametrize("step", README_RACE_STEPS)
def test_a_close_racing_the_readme_steps_ends_the_connect_or_disconnects_it(
        row, env, fake, monkeypatch, step):
    """The README's steps with a master (discover, getMaster of what was
    found, connect) in a worker thread while the program closes the base
    driver, the close coming while the connect waits in ``step``: the
    connect ends with the refusal of a closed driver, DriverException "No
    driver registered for <driver>.", or ends connected and the close,
    which waits for it within its bound, disconnects it. Either way the
    close ends without error, and nothing is left: the master neither
    connected nor registered, no thread of the master's running, no port or
    socket open. It fails on a connect that meets the registry's raw
    KeyError naming the driver's class, on one that goes on connecting after
    the close has passed it over (connected and reading the device on a
    closed and unregistered driver), and on the builtin RuntimeError of a
    stopped event loop (ioFly-BLE)."""
    if row.discovered is None:
        pytest.skip("the row does not discover its fake master")
    registry = KB.IoddBaseDriver.commonDrivers
    files = sockets_and_files(row.peer_ports(fake))
    base, found, port = row.discovered(env, fake)
    env.closing(base, lambda b: b._active and b.close())
    master = base.getMaster(found[0])
    env.closing(master, lambda m: m.connected() and m.disconnect(force=True))
    threads = set(threading.enumerate())
    outcome = _close_during(monkeypatch, type(master), step, base, master.connect)
    kind, error = outcome["call"]
    if kind == "raised":
        assert (type(error), str(error)) == (
            Brandolt.DriverException, "No driver registered for %s." % base.driverName())
    assert outcome["close"] == ("returned", None)
    assert not base._active and not master.connected()
    assert not registry.checkMasterDriver(master.address)
    assert not registry.checkActiveMasterDriver(master.address)
    started = [t for t in threading.enumerate()
               if t not in threads and "process_request_thread" not in t.name]
    for t in started:
        t.join(HANG_LIMIT)
    assert [t.name for t in started if t.is_alive()] == []
    # the fake master's end of a connection the driver closed closes on the
    # fake's own time
    deadline = time.monotonic() + HANG_LIMIT
    while left_open(files, row.peer_ports(fake)) and time.monotonic() < deadline:
        threading.Event().wait(0.01)
    assert left_open(files, row.peer_ports(fake)) == set()


def _left_by_discovery(row, env, fake):
    """The base driver of a row whose base driver leaves the master driver it
    asked a discovered master through registered for the master
    (``Row.LEFT_BY``: its discovery, or the master information asked
    after it), what it found, the port with a device and that driver; the
    test is skipped for the other rows."""
    if row.discovered is None or row.LEFT_BY is None:
        pytest.skip("the base driver of %s leaves no master driver for getMaster" % row.name)
    base, found, port = row.discovered(env, fake)
    env.closing(base, lambda b: b._active and b.close())
    address = found[0].address
    if row.LEFT_BY == "getMasterInfo":
        base.getMasterInfo(address, None)
    registry = KB.IoddBaseDriver.commonDrivers
    assert registry.checkMasterDriver(address)
    return base, found, port, registry.getMasterDriver(address)


# Options the framework's constructor of every master refuses, once
# getMaster has taken the master's driver: flat, as the USB base drivers hand
# them on, and for every driver, as the others merge them.
REFUSED_OPTIONS = {"eventCollectionSize": "many", "general": {"eventCollectionSize": "many"}}


@pytest.mark.parametrize("refused", ["first", "second"])
def test_a_refused_get_master_leaves_the_registry_as_it_was(row, env, fake, refused):
    """A getMaster of a discovered master that is refused (options its
    master driver refuses) leaves the registry as it was: the first one
    leaves the driver the discovery left registered for the master, and a
    later getMaster takes it; a second one, after a getMaster handed the
    master out, leaves that master registered, not set up again, so that
    the base driver's close disconnects it. A second getMaster that takes
    the first master out of the registry and runs its constructor again,
    leaving it connected with its port open after the close, fails it."""
    base, found, port, left = _left_by_discovery(row, env, fake)
    registry = KB.IoddBaseDriver.commonDrivers
    address = found[0].address
    if refused == "first":
        with pytest.raises((ValueError, TypeError)):
            base.getMaster(found[0], dict(REFUSED_OPTIONS))
        assert registry.getMasterDriver(address) is left
    master = base.getMaster(found[0])
    env.closing(master, lambda m: m.connected() and m.disconnect(force=True))
    lock = master._threadLock
    if refused == "second":
        with pytest.raises(Brandolt.QuenlixException):
            base.getMaster(found[0], dict(REFUSED_OPTIONS))
    assert registry.getMasterDriver(address) is master and master._threadLock is lock
    master.connect()
    index, data = row.RW
    assert master.write(port, index, 0, data, None) == 0
    base.close()
    assert not master.connected() and not registry.checkMasterDriver(address)


def test_a_get_master_while_the_master_connects_leaves_it_alone(row, env, fake, monkeypatch):
    """A getMaster of a discovered master from another thread while the
    master a getMaster handed out connects is refused, and the connect goes
    on undisturbed: the master is not set up again under it. A getMaster
    that takes the master out of the registry and runs its constructor under
    the connect makes the connect fail with errors of the serial package (or
    of asyncio), and the test with it."""
    base, found, port, _ = _left_by_discovery(row, env, fake)
    registry = KB.IoddBaseDriver.commonDrivers
    master = base.getMaster(found[0])
    env.closing(master, lambda m: m.connected() and m.disconnect(force=True))
    lock = master._threadLock

    def other_get_master():
        with pytest.raises(Brandolt.QuenlixException) as e:
            base.getMaster(found[0], {})
        return e.value

    outcome, _ = _while_held(monkeypatch, type(master), "getMasterInfo", master.connect,
                             other_get_master)
    assert outcome == ("returned", None)
    assert master.connected() and master._threadLock is lock
    assert registry.getMasterDriver(master.address) is master
    index, data = row.RW
    assert master.write(port, index, 0, data, None) == 0
    assert master.read(port, index) == data


def test_of_two_get_master_at_once_one_gets_the_master(row, env, fake, monkeypatch):
    """Two getMaster of one discovered master at once: while the first sets
    the master up (held in its first contact), the second is refused at
    once with the package's refusal of a master that has a driver,
    "<driver> master already active for "<address>"", before it opens
    anything; the first gets the master. A second that finds nothing
    registered (the first having taken the driver out) and sets up a second
    driver of the master on the same port fails it."""
    base, found, port, left = _left_by_discovery(row, env, fake)
    registry = KB.IoddBaseDriver.commonDrivers
    driver = type(left)

    wire = Subject(None, port, fake)

    def second():
        before = row.carried(wire)
        with watching() as opened, pytest.raises(Brandolt.QuenlixException) as e:
            base.getMaster(found[0], None, True)
        return e.value, opened, row.carried(wire) == before

    outcome, (error, opened, quiet) = _while_held(
        monkeypatch, driver, "getMasterInfo", lambda: base.getMaster(found[0], None, True), second)
    assert str(error) == '%s master already active for "%s"' % (base.driverName(),
                                                                 found[0].address)
    assert opened == [] and quiet
    kind, master = outcome
    assert kind == "returned" and master is left
    env.closing(master, lambda m: m.connected() and m.disconnect(force=True))
    assert master.connected() and registry.getMasterDriver(master.address) is master
    index, data = row.RW
    assert master.write(port, index, 0, data, None) == 0


# A program whose master is read by a finalizer at the interpreter's end:
# an owner object in a reference cycle, freed by the last collection, reads
# the master and closes its base driver. The master is connected from a
# daemon thread, so that its timers are daemon threads and the program gets
# to its end with the master connected. What the finalizer meets is printed.
FINALIZER_SCRIPT = """
import json, sys, threading
from conformance.live import open_live
from fakes.links import read_wait

opened = []
opening = threading.Thread(target=lambda: opened.append(open_live(sys.argv[1])), daemon=True)
opening.start()
opening.join()
subject, _end = opened[0]
if subject.row.SWEEP_WAIT is not None:
    read_wait(subject.master, subject.row.SWEEP_WAIT)


def attempt(step):
    try:
        step()
        return "done"
    except Exception as e:
        return type(e).__name__


class Owner:
    def __init__(self, master, port, index):
        self.master, self.port, self.index, self.me = master, port, index, self

    def __del__(self):
        read = attempt(lambda: self.master.read(self.port, self.index))
        close = attempt(self.master.baseDrv.close)
        print(json.dumps({"read": read, "close": close}), flush=True)


Owner(subject.master, subject.port, subject.row.RW[0])
del subject, opened
"""

def test_a_read_from_a_finalizer_at_the_interpreter_s_end_ends(row):
    """A read made in a finalizer that the interpreter's last collection
    runs, and the close after it, end (with the master's answer or an
    error: the fake master, a thread of the program, answers nothing any
    more), and so does the program, without a word on its standard error.
    The reads that could wait for ever there are those that wait for a free
    connection of the HTTP pool, whose connections urllib3's exit function
    has closed (ifm-IP, REST-IP), and for the shared event loop, whose
    thread runs no more (ioFly-BLE)."""
    # its end comes once every time-out of its link has run out (the fake
    # master, a thread of the program, answers nothing at the end): within
    # the child's bound, which only ends a hang
    done = run_to_end(FINALIZER_SCRIPT, args=(row.name,))
    assert (done.returncode, done.stderr) == (0, "")
    ended = json.loads(done.stdout.splitlines()[-1])
    assert set(ended) == {"read", "close"}


@pytest.mark.parametrize("when", ["connected", "disconnected", "closed"])
def test_a_read_of_stream_samples_without_a_stream_reads_nothing(row, subject, when):
    """Without a stream there is nothing to read: every family answers 0,
    asks its master nothing and changes nothing of the stream's state
    (not the raw missing key of a stream buffer that does not exist, nor the
    abstract hook's error)."""
    m = subject.master
    if when == "disconnected":
        m.disconnect(force=True)
    elif when == "closed":
        m.baseDrv.close()
    before, start, table = row.sent(subject), m._pdStartTime, m._pdTable
    assert m.readStreamProcessData() == 0
    assert m.readStreamProcessData(True) == 0
    assert row.sent(subject) == before
    assert m._pdStartTime is start and m._pdTable is table


def test_one_statistics_record_per_exchange(row, subject):
    m, port = subject.master, subject.port
    figure = row.exchanges(subject)
    count = figure.count
    index, data = row.RW
    m.write(port, index, 0, data, None)
    assert figure.count == count + 1
    m.read(port, index)
    assert figure.count == count + 2


def test_text_form(row, subject):
    m = subject.master
    text = repr(m)
    assert text.startswith('{\n    "%s": {' % row.TEXT_KEY)
    body = json.loads(text)[row.TEXT_KEY]
    assert (body["address"], body["driverInfo"]["name"], body["connected"]) == (
        m.address, row.name, True)


@pytest.mark.parametrize("how", MISBEHAVIOURS)
@pytest.mark.parametrize("row", [r for r in rows() if r.LATE is not None], indirect=True,
                         ids=repr)
def test_a_faulty_master_never_shifts_the_answers(row, subject, how):
    """A master that answers after the driver gave up waiting, answers twice,
    or sends octets past the end of an answer: every later read still gets
    its own value, none the value of the read before it."""
    m, port = subject.master, subject.port
    index = row.RW[0]
    values = [(index + i, b"value %d" % i) for i in range(3)]
    for i, data in values:
        m.write(port, i, 0, data, None)
    wire, release = row.wire(subject), threading.Event()
    wire.misbehave(how, release)
    if how == LATE:
        # the fake holds the answer back: a short wait gives up
        read_wait(m, 0.3)
        with pytest.raises(row.LATE):
            m.read(port, index)
        read_wait(m, ANSWER_LIMIT)
        release.set()
        assert wire.late_sent.wait(HANG_LIMIT)
        # the late answer waits at the driver's end before the next request
        arrived(m, len(wire.late_answer))
    else:
        assert m.read(port, index) == values[0][1]
    for i, data in values * 2:
        assert m.read(port, i) == data


def test_an_option_of_no_use_is_refused_naming_it(row, subject):
    """A number option given as text (a setting read from a file, a
    mistyped word) is refused where it is taken, with an error that names
    the option, instead of a raw error where it is used later (at
    discovery, in a socket's settimeout). An unknown key stays ignored."""
    unnamed = []
    for owner, keys in ((subject.master.baseDrv, row.OPTIONS),
                        (subject.master, row.MASTER_OPTIONS)):
        owner.refreshOptions({"noSuchOption": "fast"})
        for key in keys:
            with pytest.raises((ValueError, TypeError)) as e:
                owner.refreshOptions({key: "fast"})
            if not str(e.value).startswith("%s 'fast' is not " % key):
                unnamed.append((key, str(e.value)))
    assert unnamed == []


FRAMEWORK_PORT_CALLS = {
    "readPage1": lambda m, port: m.readPage1(port),
    "checkWrongDevice": lambda m, port: m.checkWrongDevice(port, 0x0138, 0x123456),
    "getCachedDioMode": lambda m, port: m.getCachedDioMode(port),
    "getCachedPortMode": lambda m, port: m.getCachedPortMode(port),
    "getCachedInspectionLevel": lambda m, port: m.getCachedInspectionLevel(port),
    "hasIolink": lambda m, port: m.hasIolink(port),
    "getPortModes": lambda m, port: m.getPortModes(port),
}


@pytest.mark.parametrize("name", sorted(FRAMEWORK_PORT_CALLS))
def test_a_framework_operation_hands_the_family_its_port_as_an_int(row, subject, name):
    """A port given as any integer (here one through __index__ only) is
    converted where the framework's operation takes it: the family's own
    operations behind it (read, getPortConfig, getPortMode,
    _getWrongDeviceInfo) get the plain int and answer as for it."""
    m, port = subject.master, subject.port
    if getattr(type(m), name) is not getattr(KB.IoddMasterDriver, name):
        pytest.skip("%s supplies %s itself" % (row.name, name))
    call = FRAMEWORK_PORT_CALLS[name]
    assert call(m, IndexOnly(port)) == call(m, port)


@pytest.mark.parametrize("code", [0x10000, 2 ** 64, -1])
def test_a_code_in_no_table_is_named_as_any_code_not_found(row, subject, code):
    """A master event code beyond the 16 bits of an event code is in no
    table: the question says False, and the name is the family's answer for
    a code it does not know, not an error."""
    m = subject.master
    unknown = m.getMasterEventName(0xFFFE)          # a 16-bit code of no table
    assert m.isMasterEventCode(code) is False
    assert m.getMasterEventName(code) == unknown
    assert m.getMasterEventName(code, KB.Korvane.EventMode.APPEARED) == unknown


def test_identification_indexes_of_any_iterable_kind(row, subject):
    """The identification indexes may be a numpy array (or any iterable of
    integers): read as the list of the indexes it holds."""
    numpy = pytest.importorskip("numpy")
    m, port = subject.master, subject.port
    assert m.getDeviceInfo(port, numpy.arange(16, 19)) == m.getDeviceInfo(port, [16, 17, 18])


def test_identification_indexes_are_converted_where_they_enter(row, subject):
    """Every family converts identIndexes where getDeviceInfo takes them,
    with the ports, before the master checks a port against its own (a
    family that does not read them declares them unused): indexes of the
    wrong kind are refused as such whatever the port, and nothing is
    sent."""
    m = subject.master
    taken = type(m).getDeviceInfo.__converters__["identIndexes"]
    if "not used" in taken:
        pytest.skip("%s takes identIndexes as %r" % (row.name, taken))
    assert taken.startswith("indexes: identIndexes")
    before = row.sent(subject)
    with pytest.raises(TypeError, match=r"^identIndexes 'x' is not an index or a list of "
                                        r"indexes$"):
        m.getDeviceInfo(250, "x")
    assert row.sent(subject) == before


# The settings of setPortConfig that are fields: a value its __index__ first
# answers within the field and then beyond it.
SHIFTING_FIELDS = {"inBytes": (2, 200), "outBytes": (2, 200), "vid": (2, 0x10000),
                   "did": (2, 0x1000000)}


@pytest.mark.parametrize("setting", sorted(SHIFTING_FIELDS))
def test_a_port_setting_is_asked_once_and_the_checked_answer_is_the_one_kept(
        row, subject, setting):
    """A field setting of setPortConfig whose __index__ answers 2 and then a
    number beyond the field (which the plain number would be refused for) is
    asked once and taken as 2: the value checked is the value sent and
    stored, not a second answer that was never checked."""
    m, port = subject.master, subject.port
    taken = getattr(type(m).setPortConfig, "__converters__", {}).get(setting, "")
    if not taken.startswith("field"):
        pytest.skip("%s takes %s as %r" % (row.name, setting, taken))
    first, later = SHIFTING_FIELDS[setting]
    with pytest.raises(OverflowError):
        m.setPortConfig(port, **{setting: later})
    value = shifting(first, later)
    m.setPortConfig(port, **{setting: value})
    assert value.asked == 1


@pytest.mark.parametrize("target", [lambda found: found, lambda found: found.address],
                         ids=["the record", "its address"])
def test_the_readme_first_steps_reach_the_discovered_master(row, env, fake, target):
    """The README's first steps with a master: discover, getMaster of what
    was found, connect, a read, close. A discovery that leaves its master
    driver registered (the USB families) hands that driver on."""
    if row.discovered is None:
        pytest.skip("the row does not discover its fake master")
    base, found, port = row.discovered(env, fake)
    env.closing(base, lambda b: b._active and b.close())
    assert len(found) == 1
    master = base.getMaster(target(found[0]))
    env.closing(master, lambda m: m.connected() and m.disconnect(force=True))
    master.connect()
    index, data = row.RW
    assert master.write(port, index, 0, data, None) == 0
    assert master.read(port, index) == data
    master.disconnect()
    base.close()
    assert not master.connected()


# Connect options no port activation can take: (option, value, the start of
# the refusal's text).
WRONG_CONNECT_OPTIONS = [
    ("activatePorts", False, "activatePorts False is not a text ("),
    ("activatePorts", None, "activatePorts None is not a text ("),
    ("activatePorts", 0, "activatePorts 0 is not a text ("),
    ("activatePorts", 5, "activatePorts 5 is not a text ("),
    ("activatePorts", ["on"], "activatePorts ['on'] is not a text ("),
    ("portMode", "iolink", "Mode 'iolink' not defined"),
    ("DSconfig", "sometimes", "DataStorageCfg 'sometimes' not defined"),
]
WRONG_OPTION_IDS = ["%s=%r" % (option, value) for option, value, _ in WRONG_CONNECT_OPTIONS]


# How a connect meets the wrong option: (the connect's arguments, whether
# the master is connected before it). A check connect and one with
# activatePorts false activate no ports, so they read no option of the
# activation (``Row.CONNECT_READS``: those a family reads still); a
# connected master refuses the connect before it reads anything.
CONNECT_CALLS = {
    "connect": ({}, False),
    "check": ({"check": True}, False),
    "activatePorts": ({"activatePorts": False}, False),
    "already connected": ({}, True),
}


@pytest.mark.parametrize("call", list(CONNECT_CALLS))
@pytest.mark.parametrize("option, value, text", WRONG_CONNECT_OPTIONS, ids=WRONG_OPTION_IDS)
def test_a_wrong_connect_option_is_refused_where_the_connect_reads_it(
        row, subject, driver_registry, option, value, text, call):
    """A connect option of the port activation that no activation takes
    ("activatePorts" of another kind than text, a "portMode" or "DSconfig"
    that names nothing) is refused naming it (ValueError) by a connect that
    activates ports, before the connect sends anything: the master is not
    told it is connected, the driver is neither connected nor registered,
    and a connect with sound options works. A connect that reads no option
    of the activation (a check, activatePorts false) connects as with sound
    options, and a connected master still answers that it is connected,
    sending nothing."""
    if not row.ACTIVATES_PORTS:
        pytest.skip("the family's connect activates no ports")
    if option not in row.CONNECT_OPTIONS:
        pytest.skip("the family's connect reads no %r" % option)
    arguments, connected = CONNECT_CALLS[call]
    m, port = subject.master, subject.port
    if not connected:
        m.disconnect(force=True)
    before = row.sent(subject)
    if connected:
        with pytest.raises(Brandolt.DriverException, match="already connected"):
            m.connect({option: value}, **arguments)
        assert row.sent(subject) == before and m.connected()
    elif call == "connect" or option in row.CONNECT_READS[call]:
        with pytest.raises(ValueError) as e:
            m.connect({option: value}, **arguments)
        assert str(e.value).startswith(text)
        assert row.sent(subject) == before
        assert not m.connected() and m not in driver_registry.getActiveMasterDrivers()
        m.connect()
    else:
        m.connect({option: value}, **arguments)
        assert m.connected() and m in driver_registry.getActiveMasterDrivers()
        m.disconnect(force=True)
        m.connect()
    index, data = row.RW
    assert m.write(port, index, 0, data, None) == 0


@pytest.mark.parametrize("option, value, text", WRONG_CONNECT_OPTIONS, ids=WRONG_OPTION_IDS)
def test_a_master_made_without_connecting_takes_options_of_the_activation(
        row, env, fake, option, value, text):
    """getMaster without connect makes the master's driver, whose first
    contact with the master activates no ports: an option of the
    activation, wrong or not, is not read there (given flat and for every
    driver, as ``REFUSED_OPTIONS``), and the master is made, not connected,
    and connects afterwards with sound options."""
    if row.discovered is None:
        pytest.skip("the row does not discover its fake master")
    base, found, port = row.discovered(env, fake)
    env.closing(base, lambda b: b._active and b.close())
    master = base.getMaster(found[0], {option: value, "general": {option: value}})
    env.closing(master, lambda m: m.connected() and m.disconnect(force=True))
    assert not master.connected()
    master.connect()
    index, data = row.RW
    assert master.write(port, index, 0, data, None) == 0


TOO_LONG_CALLS = {
    "ISDU write": lambda m, port, data: m.write(port, 0x18, 0, data, None),
    "process data out": lambda m, port, data: m.writeProcessData(port, data, None),
}


@pytest.mark.parametrize("what", sorted(TOO_LONG_CALLS))
def test_a_length_the_frame_cannot_carry_is_refused_before_anything_is_sent(row, subject, what):
    """Data longer than the family's frame can carry is refused with the
    family's error, which names the length and the limit where the family
    words it so, and nothing reaches the master. A length the frame carries
    is the master's to refuse (``TOO_LONG`` lists no entry then)."""
    if what not in row.TOO_LONG:
        pytest.skip("the family's frame carries any length: its master decides")
    octets, error, text = row.TOO_LONG[what]
    before = row.sent(subject)
    with pytest.raises(error) as e:
        TOO_LONG_CALLS[what](subject.master, subject.port, bytes(octets))
    assert str(e.value) == text
    assert row.sent(subject) == before


# The data of an ISDU write as every family takes it: octets of a buffer,
# or integers 0 to 255 in their order.
SOUND_DATA = {
    "bytearray": bytearray,
    "memoryview": lambda d: memoryview(bytearray(d)),
    "array('B')": lambda d: __import__("array").array("B", d),
    "list": list,
    "tuple": tuple,
    "generator": lambda d: (x for x in d),
}

# Collections that hold integers but are no sequence of octets (bytes()
# would write a dict's keys, a set's members in the order of their
# hashes): no octets, refused before anything is sent.
UNORDERED_DATA = {
    "dict": lambda d: dict.fromkeys(d, 0),
    "set": set,
    "frozenset": frozenset,
    "dict keys": lambda d: dict.fromkeys(d, 0).keys(),
    "dict values": lambda d: {i: x for i, x in enumerate(d)}.values(),
}


@pytest.mark.parametrize("form", sorted(SOUND_DATA))
def test_isdu_write_data_as_octets_or_a_sequence_of_integers(row, subject, form):
    m, port = subject.master, subject.port
    index, data = row.RW
    assert m.write(port, index, 0, SOUND_DATA[form](data), None) == 0
    assert m.read(port, index) == data


@pytest.mark.parametrize("form", sorted(UNORDERED_DATA))
def test_isdu_write_data_without_an_order_of_octets_is_refused_and_nothing_sent(
        row, subject, form):
    m, port = subject.master, subject.port
    index, data = row.RW
    value = UNORDERED_DATA[form](data)
    before = row.sent(subject)
    with pytest.raises(TypeError) as e:
        m.write(port, index, 0, value, None)
    assert str(e.value).startswith("data %r is not octets (" % (value,))
    assert row.sent(subject) == before
