"""Events of REST masters: the gateway event poll of the base driver (its
state per gateway), the master's event operations, and the poll over the
official description's example events."""

import threading
from urllib.parse import parse_qs, urlsplit

import pytest

from fakes.frontend import FakeIodd
from fakes.network import route_http
from fakes.statistics import record
from peers.rest_master import ROOT, RestMaster, event
from velmora.base._Korvane import IoddMasterDriver, RestIpMasterDriver

A, B = "127.0.0.2", "127.0.0.3"
EVENTS = ROOT + "gateway/events"
Mode = IoddMasterDriver.Mode


def counts(peer, since=0):
    """The "bottom" counts of the event requests since."""
    return [int(parse_qs(urlsplit(r[1]).query)["bottom"][0])
            for r in peer.requests[since:] if r[1].startswith(EVENTS)]


def post(peer, *events):
    """Events happen on the gateway, in the order given (the last is newest)."""
    for e in events:
        peer.events.insert(0, e)


def codes(results):
    return [(port, ev[0], ev[6]) for port, ev, dio in results]


@pytest.fixture
def master(parts_peer, masters):
    """A master whose base driver notes the gateway's newest event first."""
    peer = parts_peer()
    post(peer, event(0, count=0))
    m = masters(eventReadLatest=0)
    m.peer = peer
    return m


def test_the_connect_notes_the_newest_event(master):
    assert counts(master.peer) == [1]
    assert master.baseDrv._lastEvent[A] == master.peer.events[0]
    assert master.readEvent() == (None, None, False)
    assert counts(master.peer) == [1, 5]


@pytest.mark.parametrize("earlier", [[event(0, count=0)], []],
                         ids=["an earlier event", "no event yet"])
def test_an_event_right_after_the_connect_reaches_the_timer(parts_peer, masters, monkeypatch,
                                                            earlier):
    """With the event timer on, an event the gateway reports right after the
    connect (before the timer's first poll) reaches the port's collection
    and the call-back registered at the connect; what the gateway had
    before stays unreported."""
    peer = parts_peer()
    post(peer, *earlier)
    m = masters({"eventCheckPeriod": 1.0}, connect=False, eventReadLatest=0)
    delivered, arrived = [], threading.Event()

    def callback(*args):
        delivered.append(args)
        arrived.set()

    start_timer = RestIpMasterDriver._setupEventTimer

    def right_after_the_connect(self):
        # the connect holds the master's lock here; a master not connected
        # yet refuses a call-back
        self._setEventCallback(None, callback, FakeIodd(A, 1))
        post(peer, event(1, 0x1801, count=1))
        return start_timer(self)

    monkeypatch.setattr(RestIpMasterDriver, "_setupEventTimer", right_after_the_connect)
    m.connect()
    assert m._eventTimer is not None
    assert arrived.wait(30)
    assert [(port, code) for port, code, *_ in delivered] == [(1, 0x1801)]
    assert [e[0][0] for e in m.getEventCollection(1)] == [0x1801]
    assert m.getEventCollection(0) == []


def test_a_new_connect_keeps_the_events_since_the_last(master):
    master.disconnect()
    post(master.peer, event(1, 0x1801, count=1), event(1, 0x1802, count=2))
    master.connect()
    got = [master.readEvent(timeout=2) for _ in range(3)]
    assert codes(got[:2]) == [(1, 0x1801, "event 1"), (1, 0x1802, "event 2")]
    assert got[2] == (None, None, False)


def test_new_events_come_out_oldest_first(master):
    post(master.peer, *[event(0, 0x1800 + i, count=i + 1) for i in range(7)])
    before = len(master.peer.requests)
    got = [master.readEvent(timeout=2) for _ in range(7)]
    assert codes(got) == [(0, 0x1800 + i, "event %d" % (i + 1)) for i in range(7)]
    assert all(dio is False for _, _, dio in got)
    # the noted event lay beyond the five newest: the poll looked further back
    assert counts(master.peer, before) == [5, 20]
    assert master.readEvent() == (None, None, False)


def test_the_poll_uses_the_masters_record_and_at_least_seven_seconds(master, monkeypatch):
    calls = []
    monkeypatch.setattr(master.baseDrv, "readGatewayEvent", lambda *a: calls.append(a))
    master.readEvent(None, record(), 2)
    master.readEvent(1, None, 10, True)
    (address, send, port, stat, timeout, store, timer, parse), second = calls
    assert (address, send, port, timeout, store, timer) == (A, master._sendRcv, None, 7.0,
                                                           False, None)
    assert stat is master._getStat(-1) and parse == master._parsePorts
    assert second[2:6] == (1, master._getStat(-1), 10, True)


def test_events_of_other_ports_wait_in_their_buffers(master):
    post(master.peer, event(2, 0x1800, count=1), event(1, 0x1801, count=2),
         event(2, 0x1802, count=3))
    assert codes([master.readEvent(1)]) == [(1, 0x1801, "event 2")]
    before = len(master.peer.requests)
    assert codes([master.readEvent(2), master.readEvent(2)]) == [(2, 0x1800, "event 1"),
                                                                (2, 0x1802, "event 3")]
    assert len(master.peer.requests) == before
    assert master.baseDrv._statusEvents[A] == {}


def test_store_keeps_the_returned_event(master):
    post(master.peer, event(3, 0x1803, count=1))
    assert codes([master.readEvent(3, store=True)]) == [(3, 0x1803, "event 1")]
    before = len(master.peer.requests)
    assert codes([master.readEvent(3)]) == [(3, 0x1803, "event 1")]
    assert len(master.peer.requests) == before


def test_entries_that_cannot_be_read_are_passed_over(master, frontend):
    broken = event(0, count=1)
    del broken["message"]
    no_port = event(None, 0x1810, count=2, alias="sensor")
    post(master.peer, broken, no_port, event(0, 0x1811, count=3), event(None, 0x1812, count=4))
    assert codes([master.readEvent()]) == [(0, 0x1811, "event 3")]
    assert master.readEvent() == (None, None, False)
    lines = frontend._logger.lines()
    assert any("gateway event passed over" in line for line in lines)
    assert any("device event without a port number passed over" in line for line in lines)
    assert master.baseDrv._lastEvent[A] == master.peer.events[0]


def test_a_loss_is_told(master, frontend):
    master.peer.events[:] = [event(0, 0x1800 + i, count=10 + i) for i in range(3)]
    got = [master.readEvent() for _ in range(3)]
    assert [c for _, c, _ in codes(got)] == [0x1802, 0x1801, 0x1800]
    assert any("events before them are lost" in line for line in frontend._logger.lines())


def test_a_port_event_marks_its_own_port(master):
    post(master.peer, event(1, 0x1800, mode="APPEARS", count=1))
    master.readEvent()
    assert master.getLostDeviceInfo(1)
    assert not master.getLostDeviceInfo(0) and not master.getLostDeviceInfo(2)


def test_two_gateways_keep_their_events_apart(parts_peer, peers, masters, monkeypatch):
    first = parts_peer()
    second = peers(RestMaster)
    route_http(monkeypatch, {A: first, B: second})
    post(first, event(0, 0x1800, count=1))
    post(second, event(0, 0x1900, count=1))
    m1 = masters(eventReadLatest=0)
    m2 = m1.baseDrv.getMaster(B, {"REST-IP": {"eventCheckPeriod": 0}}, True)
    try:
        post(first, event(0, 0x1801, count=2))
        post(second, event(1, 0x1901, count=2), event(0, 0x1902, count=3))
        assert codes([m1.readEvent()]) == [(0, 0x1801, "event 2")]
        assert codes([m2.readEvent(0)]) == [(0, 0x1902, "event 3")]
        assert codes([m2.readEvent(1)]) == [(1, 0x1901, "event 2")]
        assert m1.readEvent() == (None, None, False)
        assert m2.readEvent() == (None, None, False)
        assert m1.baseDrv._lastEvent == {A: first.events[0], B: second.events[0]}
    finally:
        m2.disconnect(force=True)


def test_event_availability_read_from_the_gateway(master):
    master.setPortConfig(2, Mode.INACTIVE, lastPort=False)
    master.setPortConfig(3, Mode.INACTIVE, lastPort=False)
    post(master.peer, event(1, 0x1801, count=1))
    before = len(master.peer.requests)
    assert master.getStatusEventAvailable() == [False, True, False, False]
    # port 0 asked the gateway; the event found for port 1 was kept for it
    assert counts(master.peer, before) == [5]
    assert master._getStatusEventAvailableDirect(1) is True
    assert master._getStatusEventAvailableDirect([1]) == [True]
    assert len(master.peer.requests) == before + 1
    assert codes([master.readEvent(1)]) == [(1, 0x1801, "event 1")]


def test_event_availability_from_the_buffer_while_the_timer_runs(master):
    master._eventTimer = "running"
    try:
        before = len(master.peer.requests)
        assert master.getStatusEventAvailable(0) is False
        assert master.getStatusEventAvailable() == [False] * 4
        assert len(master.peer.requests) == before
    finally:
        master._eventTimer = None


def test_master_event_names(master):
    assert master.isMasterEventCode(0x1800) is True
    assert master.isMasterEventCode(0x1801) is False
    assert master.isMasterEventCode("6144") is False
    assert master.getMasterEventName(0x1800) == "No Device communication (COMLOST)"
    assert master.getMasterEventName(0x1801) == ""
    assert master.getMasterEventDef() is master.getMasterEventDef()
    assert master.disableEventChecking() is None and master.enableEventChecking() is None


def test_the_official_example_events(rest_peer, masters, frontend):
    m = masters(eventReadLatest=10)
    got = [m.readEvent() for _ in range(4)]
    if type(rest_peer) is RestMaster:
        assert got == [(None, None, False)] * 4
        return
    # the master event without code and mode is passed over; the port and
    # the device event of port 1 come out, oldest first
    ports = [port for port, ev, _ in got if ev]
    assert ports and set(ports) == {0}
    assert got[-1] == (None, None, False)
