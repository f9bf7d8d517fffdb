"""Events of TMG masters: the events of DIO pins mapped back to their port,
the master-event table, and, against fake TMG masters on loopback UDP, the
event poll of the TMG-IP link after an idle second, the event flags and the
suspension of the poll shared by the masters of a base driver. The driver's
clock is a ``FakeClock``: "idle" is what the test says it is."""

import threading

import pytest

from fakes.clock import FakeClock
from fakes.lifetime import disconnect, until_test_end
from fakes.threads import run_together
from fakes.tmg_link import ScriptedTmgMaster
from peers.scripted import ANSWER_LIMIT
from peers.tmg_udp import frame, hexframe
from velmora.base import _Korvane as K
from velmora.base._Korvane import TmgIpBaseDriver, TmgIpMasterDriver, TmgMasterDriver
from velmora.base._KorvaneBase import CommonMasterDriver

A, B = "127.0.0.2", "127.0.0.3"  # the fake masters (conftest)
NO_EVENTS = {"eventCheckPeriod": 0}
POLL = hexframe("05 00 02 67 00")
# An appearing error 0x0021 (instance 0, not raised by the master itself).
RAW = "00 C0 30 00 00 21 00"


def event_frame(port):
    return frame(0x04, port, RAW)


def since(peer, count):
    return peer.requests[count:]


@pytest.fixture
def base(no_leaks, make_base):
    """The base driver; its receives wait up to ANSWER_LIMIT for an answer
    the fake sends, which a loaded machine meets."""
    return make_base(timeout=ANSWER_LIMIT)


@pytest.fixture
def connect(base, model, driver_registry):
    """``connect(host, ports)``: a connected TMG-IP master driver on a fake
    master with that many ports (its fake as ``.fake``); disconnected after
    the test."""
    def make(host=A, ports=4):
        fake = model(host, ports=ports)
        m = TmgIpMasterDriver(base, host, NO_EVENTS, True)
        m.fake = fake
        return m

    yield from until_test_end(make, disconnect)


@pytest.fixture
def clock(monkeypatch):
    """The clock of the TMG drivers, standing still unless advanced."""
    c = FakeClock()
    monkeypatch.setattr(K, "time", c)
    return c


def idle(base, clock, seconds):
    """Nothing received on the base driver's socket for ``seconds``."""
    base._lastEventCheckTime = clock.now - seconds


# ---------------------------------------------------------------------------
# Without a link.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("pair, result", [
    ((6, "e"), (2, "e", True)),
    ((4, "e"), (0, "e", True)),
    ((3, "e"), (3, "e", False)),
    ((0, "e"), (0, "e", False)),
    ((None, None), (None, None, False)),
])
def test_events_of_dio_pins_come_back_to_their_port(pair, result):
    assert ScriptedTmgMaster(numPorts=4)._processDioEvent(*pair) == result


@pytest.mark.parametrize("code, known", [(67, True), (72, True), (2, True), (1, False),
                                         (3, False), (73, False)])
def test_master_event_table(code, known):
    table = CommonMasterDriver._masterEvents["TMG"]
    assert TmgMasterDriver.getMasterEventDef() is table
    for owner in (TmgMasterDriver, TmgIpBaseDriver, ScriptedTmgMaster(numPorts=2)):
        assert owner.isMasterEventCode(code) is known
        assert owner.getMasterEventName(code) == (table[code] if known else "")


# ---------------------------------------------------------------------------
# The poll over UDP.
# ---------------------------------------------------------------------------
def test_event_of_a_dio_pin_is_read_after_the_poll_of_an_idle_second(connect, clock):
    m = connect(ports=4)
    base, peer = m.baseDrv, m.fake.peer
    m.fake.unasked = [event_frame(5)]           # the DIO pin of port 1
    count = len(peer.requests)

    idle(base, clock, 0.4)
    assert m.readEvent() == (None, None, False)
    assert since(peer, count) == []

    clock.advance(0.6)                          # a whole second without a receive
    port, event, dioEvent = m.readEvent(timeout=2.0)
    assert since(peer, count) == [POLL]
    assert (port, dioEvent) == (1, True) and event[:3] == (0x21, 3, 3)
    assert base._lastEventCheckTime == clock.now == base.lastConnTime[A]

    assert m.readEvent() == (None, None, False)  # the poll counts as a receive
    assert since(peer, count) == [POLL]


def test_event_flags_leave_out_the_pins(connect, clock):
    m = connect(ports=4)
    m.fake.unasked = [event_frame(1), event_frame(6)]
    idle(m.baseDrv, clock, 1.0)
    assert m.getStatusEventAvailable() == [False, True, False, False]
    assert m.getStatusEventAvailable(1) is True and m.getStatusEventAvailable(2) is False
    assert [m.readEvent()[0::2] for _ in range(3)] == [(1, False), (2, True), (None, False)]


def test_suspended_poll_is_suspended_for_every_master_of_the_base(connect, clock, frontend):
    a, b = connect(A), connect(B)
    base = a.baseDrv
    count = len(b.fake.peer.requests)
    idle(base, clock, 5)
    a.disableEventChecking()
    a.disableEventChecking()
    a.enableEventChecking()
    assert b.readEvent() == (None, None, False)
    assert since(b.fake.peer, count) == []
    a.enableEventChecking()
    b.readEvent()
    assert since(b.fake.peer, count) == [POLL]

    # one enable too many: refused, the poll stays on
    a.enableEventChecking()
    assert base._eventCheckDisabled == 0
    assert ("WARNING: TMG-IP 127.0.0.2: event checking enabled without being disabled"
            in frontend._logger.lines())
    idle(base, clock, 5)
    b.readEvent()
    assert since(b.fake.peer, count) == [POLL] * 2


def test_suspension_counter_from_many_threads(connect):
    m = connect()
    go = threading.Barrier(4)

    def churn():
        go.wait()
        for _ in range(500):
            m.disableEventChecking()
            m.enableEventChecking()

    workers = [threading.Thread(target=churn) for _ in range(4)]
    run_together(workers)
    assert m.baseDrv._eventCheckDisabled == 0


def test_failing_poll_raises_and_renews_nothing(connect, clock):
    m = connect()
    base = m.baseDrv
    base.refreshOptions({"timeout": 0.01})
    base.lastConnTime[A] = last = clock.now - 30
    idle(base, clock, 1.0)
    # the poll's requests go unanswered; the master answers again before the
    # disconnect after the test, whose bounds the standing clock never ends
    m.fake.peer.ignore = 10 ** 6
    try:
        with pytest.raises(TimeoutError):
            m.readEvent()
    finally:
        m.fake.peer.ignore = 0
        base.refreshOptions({"timeout": ANSWER_LIMIT})
    assert base.lastConnTime[A] == last


def test_the_exchanges_after_a_poll_whose_answers_were_lost_are_answered_at_once(connect,
                                                                                 clock):
    """Every answer of an event poll is lost (the poll ends with its
    time-out). The next poll is answered by its one sending: the polls left
    owed are requests of its very octets, whose answer is the same either
    way, so no barrier goes out for them. A port-mode read after it sends
    no barrier either: a poll, the master-information request, is answered
    by its own confirmation only, which no read may take for its own, nor
    a poll a read's answer."""
    m = connect()
    base, peer = m.baseDrv, m.fake.peer
    base.refreshOptions({"timeout": 0.01})
    idle(base, clock, 1.0)
    peer.ignore = 10 ** 6
    try:
        with pytest.raises(TimeoutError):
            m.readEvent()
    finally:
        peer.ignore = 0
        base.refreshOptions({"timeout": ANSWER_LIMIT})
    count = len(peer.requests)
    idle(base, clock, 1.0)
    assert m.readEvent() == (None, None, False)
    assert since(peer, count) == [POLL]
    count = len(peer.requests)
    assert m.getPortMode(1) == m.getPortMode(1)
    assert [request[3] for request in since(peer, count)] == [0x10, 0x10]
