"""Events of a Turck master: the history parser, the decoder of one entry,
the event read with its pending queue, the availability check, the event
timer collecting a history, the master-event vocabulary and rule, against
history fixtures and the fake master on loopback."""

import datetime
import time

import pytest

from peers.turck_tcp import CLOCK, HISTORY, history, port_block
from velmora.base import Brandolt
from velmora.base._Korvane import TurckIpMasterDriver as M
from velmora.base._KorvaneBase import Korvane
from velmora.base._KorvaneBase import IoddMasterDriver as I

H = bytes.fromhex
EPOCH = datetime.datetime.fromtimestamp(1000.0)   # 1 000 000 ms since the epoch


def rec(stamp, port, qualifier, code):
    return (stamp, port, qualifier, code)


def data(stamp, qualifier, code):
    return stamp.to_bytes(4, "little") + bytes([qualifier]) + code.to_bytes(2, "big")


# ---------------------------------------------------------------------------
# The history parser.
# ---------------------------------------------------------------------------
def test_entries_by_port_oldest_first():
    r = history([rec(1, 0, 0x54, 1), rec(2, 0, 0x54, 2), rec(3, 1, 0x54, 3)], first=0, count=2)
    offset, entries = M._parseEventHist(EPOCH, H("E8 03 00 00"), r)
    assert offset == 999000
    assert entries == {0: [(False, data(1, 0x54, 1)), (True, data(2, 0x54, 2))],
                       1: [(True, data(3, 0x54, 3))]}


@pytest.mark.parametrize("first, order", [(3, [3, 0, 1, 2]), (0, [0, 1, 2, 3]),
                                          (7, [3, 0, 1, 2])])   # 7: taken modulo 4
def test_age_order_begins_at_the_first_position(first, order):
    r = history([rec(i, 0, 0x54, i) for i in range(4)], first=first)
    assert [e[1][6] for e in M._parseEventHist(EPOCH, b"", r)[1][0]] == order


@pytest.mark.parametrize("tail, ports", [(b"", {}), (bytes(5), {})])
def test_short_histories(tail, ports):
    assert M._parseEventHist(EPOCH, b"", history([]) + tail) == (1000000, ports)


def test_records_naming_no_port_are_left_out():
    r = bytearray(history([rec(1, 0, 0x54, 1), rec(2, 2, 0x54, 2)]))
    r[4 + 4] = 0x00                                    # port nibble 0 in record 0
    r[4 + 8 + 4] = 0x13                                # high nibble not interpreted
    assert M._parseEventHist(EPOCH, b"", bytes(r))[1] == {2: [(True, data(2, 0x54, 2))]}


# ---------------------------------------------------------------------------
# The decoder.
# ---------------------------------------------------------------------------
def test_decoding_one_entry():
    counters = {}
    event, instance, master, port = M._parseRawEvent((0, False, H("00 10 00 00 FC 18 00")), 2,
                                                     "a", counters)
    code, etype, mode, source, count, when, text = event
    assert (code, instance, master, port, count, text) == (0x1800, 4, True, 2, 1, None)
    assert (etype, mode, source) == (Korvane.EventType.ERROR, Korvane.EventMode.APPEARED,
                                     Korvane.EventSource.MASTER)
    assert when == datetime.timedelta(milliseconds=4096)
    event = M._parseRawEvent((1000000, True, H("F4 01 00 00 54 18 00")), 2, "a", counters)[0]
    assert event[4] == 2 and event[5] == datetime.datetime.fromtimestamp(1000.5)
    assert event[1:4] == (Korvane.EventType.NOTIFICATION, Korvane.EventMode.SINGLE_SHOT,
                          Korvane.EventSource.DEVICE)


# Master clocks of eight octets that give no date the host can hold (the
# largest signed number, the sign bit alone, the largest unsigned number).
IMPOSSIBLE_CLOCKS = [H("FF FF FF FF FF FF FF 7F"), H("00 00 00 00 00 00 00 80"),
                     H("FF FF FF FF FF FF FF FF")]


@pytest.mark.parametrize("clock", IMPOSSIBLE_CLOCKS, ids=["max signed", "sign bit", "max"])
def test_a_clock_of_eight_octets_is_read_unsigned(clock):
    offset, _ = M._parseEventHist(EPOCH, clock, history([]))
    assert offset == 1000000 - int.from_bytes(clock, "little")


@pytest.mark.parametrize("offset", [-(2 ** 63), 2 ** 63, -(2 ** 64), 10 ** 400],
                         ids=["-2**63", "2**63", "-2**64", "huge"])
def test_an_impossible_date_takes_the_host_time(offset):
    before = datetime.datetime.now()
    event = M._parseRawEvent((offset, True, H("F4 01 00 00 54 18 00")), 2, "a", {})[0]
    assert before <= event[5] <= datetime.datetime.now()
    assert event[:5] == (0x1800, Korvane.EventType.NOTIFICATION, Korvane.EventMode.SINGLE_SHOT,
                         Korvane.EventSource.DEVICE, 1)


# ---------------------------------------------------------------------------
# Reading events from the fake master.
# ---------------------------------------------------------------------------
@pytest.fixture
def m(master, turck, monkeypatch):
    """A master whose ports 0 and 1 are in IO-Link operation."""
    monkeypatch.setattr(time, "sleep", lambda s: None)
    return master(turck(blocks=[port_block(0x00)] * 2 + [port_block(0x34)] * 2))


def reads_of_history(m):
    return len([p for p in m.fake.parsed if p[1] == HISTORY])


def test_one_event_per_read_oldest_first(m):
    m.fake.objects[(HISTORY, 0)] = history([rec(1, 1, 0x54, 0x11), rec(2, 1, 0x54, 0x12),
                                            rec(3, 1, 0x54, 0x13)])
    codes = []
    for _ in range(3):
        port, event, dio = m.readEvent()
        codes.append((port, event[0], dio))
    assert codes == [(1, 0x11, False), (1, 0x12, False), (1, 0x13, False)]
    assert reads_of_history(m) == 1
    assert m.readEvent() == (None, None, False) and reads_of_history(m) == 2
    counters = m.baseDrv.eventCounters[m.address]
    assert counters[1] == 3          # each entry decoded once


def test_new_entries_after_the_one_reported_last(m):
    entries = [rec(1, 0, 0x54, 0x21)]
    m.fake.objects[(HISTORY, 0)] = history(entries)
    assert m.readEvent(0)[1][0] == 0x21
    entries.append(rec(2, 0, 0x54, 0x22))
    m.fake.objects[(HISTORY, 0)] = history(entries)
    assert m.readEvent(0)[1][0] == 0x22 and m.readEvent(0) == (None, None, False)


@pytest.fixture
def timed(base, master, turck, monkeypatch):
    """The master of ``m`` collecting up to 10 events a port, its event timer
    made and not started: the test drives its steps (``_eventTimerCallback``)."""
    monkeypatch.setattr(time, "sleep", lambda s: None)
    base.debugEventTimer = True
    return master(turck(blocks=[port_block(0x00)] * 2 + [port_block(0x34)] * 2),
                  eventCollectionSize=10)


def test_the_event_timer_collects_the_history_of_two_ports(timed):
    m = timed
    m.fake.objects[(HISTORY, 0)] = history([rec(1, 0, 0x54, 0x01), rec(2, 1, 0x54, 0x02),
                                            rec(3, 0, 0x54, 0x03), rec(4, 1, 0x54, 0x04)])
    for _ in range(4):
        m._eventTimerCallback()
    collected = [(port, event[0]) for port, event, _ in m.getEventCollection()]
    assert collected == [(0, 1), (0, 3), (1, 2), (1, 4)]


@pytest.mark.parametrize("clock", IMPOSSIBLE_CLOCKS, ids=["max signed", "sign bit", "max"])
def test_the_event_timer_delivers_events_of_a_master_whose_clock_is_impossible(timed, clock):
    m = timed
    m.fake.objects[(CLOCK, 0)] = clock
    m.fake.objects[(HISTORY, 0)] = history([rec(1, 0, 0x54, 0x01), rec(2, 0, 0x54, 0x02),
                                            rec(3, 1, 0x54, 0x03)])
    before = datetime.datetime.now()
    m._eventTimerCallback()              # port 0: both of its entries
    m._eventTimerCallback()              # port 1
    collected = m.getEventCollection()
    assert [(port, event[0]) for port, event, _ in collected] == [(0, 1), (0, 2), (1, 3)]
    assert all(before <= event[5] <= datetime.datetime.now() for _, event, _ in collected)
    assert m._eventTimer is not None


def test_available_events_without_the_timer(m):
    m.fake.objects[(HISTORY, 0)] = history([rec(1, 1, 0x54, 0x31)])
    assert m.getStatusEventAvailable() == [False, True, False, False]
    asked = reads_of_history(m)
    assert m.getStatusEventAvailable(1) is True and reads_of_history(m) == asked
    port, event, _ = m.readEvent(1)
    assert (port, event[0]) == (1, 0x31) and event[4] == 1
    assert m.getStatusEventAvailable(1) is False


def test_master_events_follow_the_turck_rule(m):
    m.fake.objects[(HISTORY, 0)] = history([rec(1, 1, 0x58 | 0x80, 0xFF22)])
    m.readEvent(1)
    assert m.baseDrv._lostDevice[m.address][1] is True
    m.fake.objects[(HISTORY, 0)] = history([rec(1, 1, 0xD8, 0xFF22), rec(2, 1, 0x58, 0xFF21)])
    m.readEvent(1)
    assert m.baseDrv._lostDevice[m.address][1] is False


# ---------------------------------------------------------------------------
# The vocabulary.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("code, known", [(0xD000, True), (0xC123, True), (0xFF22, True),
                                         (0xE000, False), (0x1800, False)])
def test_master_event_codes(m, code, known):
    assert m.isMasterEventCode(code) is known


def test_master_event_names(m):
    assert m.getMasterEventName(0xFF22) == "Device communication lost - connect device"
    assert m.getMasterEventName(0xD123) == ""
    codes, ranges = M._masterEventsOwn
    assert M.getMasterEventDef() is codes
    assert ranges == {(0xC000, 0xF000): "ISDU write error with index %s",
                      (0xD000, 0xF000): "ISDU read error with index %s"}


def test_the_master_event_rule():
    lost = {}
    M._processMasterEventsState(None, 0xFF22, 0, "a", 3, {}, lost)
    M._processMasterEventsState(None, 0xFF21, 0, "a", 3, {}, lost)
    assert lost == {3: False}
    M._processMasterEventsState(None, 0xFF23, 0, "a", 2, {}, lost)
    assert lost == {3: False}


def test_active_events(m):
    m.fake.objects[(H("1D 00 3C"), 0)] = H("00 00 53 02 FF 22 54 01 18 00 00")
    assert m._readEventsActive() == [2, 3, 0, 1, 1, 65314, 1, 4, 0, 1, 1, 0x1800]
