"""The event collections of a master driver: the newest events per port up
to its size, read per port, across ports in arrival order, or once each as a
FIFO; sizes per master or per port; clearing; the collection step of the
event polling with its refusal of ports out of range.

Events reach the collections through the framework's polling step: an
``EventMaster`` of four ports hands out a scripted link's events, and one
step (``feed``) reads them all. Every event carries a sequence number (its
counter) that tells the entries apart."""

import threading
import time

import pytest

from fakes.base_driver import FakeBaseDriver
from fakes.master_driver import EventMaster
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

E = K.Korvane
APPEARED, DISAPPEARED = E.EventMode.APPEARED, E.EventMode.DISAPPEARED
ADDRESS = "192.168.0.20"
NONE = (None, None, None)


def drvev(seq, code=16, mode=APPEARED):
    """A driver event tuple of a device event whose counter is ``seq``."""
    return (code, E.EventType.WARNING, mode, E.EventSource.DEVICE, seq, 1700000000.5, None)


def ev(port, seq, dio=False):
    """What the link hands out: (port, driver event tuple, DIO-pin marker)."""
    return (port, drvev(seq), dio)


def seqs(entries):
    """The sequence numbers of pairs (drvev, dio) or of triples
    (port, drvev, dio)."""
    return [entry[-2][4] for entry in entries]


def popped(result):
    """A popEventFifo result as (port, sequence number), or the result
    itself when it holds no event."""
    port, event, dio = result
    return result if event is None else (port, event[4])


@pytest.fixture
def make(make_event_master):
    """Makes EventMasters of four ports (not connected, unless a test
    connects them); their timers are stopped afterwards."""
    return make_event_master


@pytest.fixture
def m(make):
    """A master that counts as connected (a master that is not refuses
    size changes) with its polling off, so that no timer starts: the test
    runs the polling steps itself (``feed``)."""
    master = make(period=0)
    master._connected = True
    return master


def feed(m, *events):
    """One polling step that reads ``events``, run by the test itself on a
    master without a timer (not connected, or its polling off); the step
    takes the master as connected."""
    m.script.extend(events)
    connected, m._connected = m._connected, True
    try:
        m._eventTimerCallback()
    finally:
        m._connected = connected
    assert not m.script


def check_invariants(m):
    """The rules the collections keep after every operation:

    1. one element in the order per entry kept, and the k-th element equal
       to p stands for the k-th entry of p (walking the order therefore
       meets the entries in arrival order);
    2. no port holds more entries than its size;
    3. each read position lies between 0 and the port's number of entries.
    """
    slots, order, fifo = m._eventCollections, list(m.eventCollectionOrder), m.eventCollectionFifo
    assert not m._threadLock.locked()
    if not slots:
        assert order == []
        return
    taken = [0] * len(slots)
    arrival = []
    for p in order:
        entries = slots[p] or []
        assert taken[p] < len(entries), "order element of port %d without an entry" % p
        arrival.append(entries[taken[p]][0][4])
        taken[p] += 1
    assert taken == [len(entries or []) for entries in slots]
    assert arrival == sorted(arrival)
    sizes = m._eventCollectionSizes
    for p, entries in enumerate(slots):
        size = sizes[p] if isinstance(sizes, list) else sizes
        assert len(entries or []) <= max(size, 0)
        assert 0 <= fifo[p] <= len(entries or [])


# ---------------------------------------------------------------------------
# A scripted sequence: the rules hold after every operation.
# ---------------------------------------------------------------------------
SEQUENCE = [
    # A1, B1, A2; A1 read: the oldest unread is B1, then A2
    (lambda m: feed(m, ev(1, 1), ev(2, 2), ev(1, 3)), None),
    (lambda m: popped(m.popEventFifo(1)), (1, 1)),
    (lambda m: popped(m.popEventFifo()), (2, 2)),
    (lambda m: popped(m.popEventFifo()), (1, 3)),
    (lambda m: m.popEventFifo(), NONE),
    (lambda m: m.popEventFifo(1), (1, None, None)),
    # port 1: eight entries, two read; size 3 keeps the newest three, unread
    (lambda m: feed(m, *[ev(1, s) for s in range(4, 10)]), None),
    (lambda m: m.setEventCollectionSize(1, 3), None),
    (lambda m: (m.getEventCollectionSize(), seqs(m.getEventCollection(1))),
     ([10, 3, 10, 10], [7, 8, 9])),
    (lambda m: popped(m.popEventFifo(1)), (1, 7)),
    # a full port drops its oldest entry (read: its read position goes back)
    (lambda m: feed(m, ev(0, 10), ev(1, 11)), None),
    (lambda m: (seqs(m.getEventCollection(1)), m.eventCollectionFifo), ([8, 9, 11], [0, 0, 1, 0])),
    (lambda m: popped(m.popEventFifo()), (1, 8)),
    (lambda m: m.clearEventCollection(1), None),
    (lambda m: (m.getEventCollection(1), seqs(m.getEventCollection())), ([], [2, 10])),
    # sizes per port; port 1 (size 0) collects nothing
    (lambda m: m.setEventCollectionSize(None, [2, 0, 1, 1]), None),
    (lambda m: feed(m, ev(2, 12), ev(3, 13), ev(1, 14), ev(0, 15)), None),
    (lambda m: seqs(m.getEventCollection()), [10, 12, 13, 15]),
    (lambda m: popped(m.popEventFifo()), (0, 10)),
    (lambda m: popped(m.popEventFifo()), (2, 12)),
    (lambda m: m.setEventCollectionSize(0, 0), None),
    (lambda m: (m.getEventCollection(0), list(m.eventCollectionOrder)), ([], [2, 3])),
    (lambda m: popped(m.popEventFifo()), (3, 13)),
    (lambda m: m.popEventFifo(), NONE),
    (lambda m: m.clearEventCollection(), None),
    (lambda m: (m.popEventFifo(), m.getEventCollection(), m.getEventCollectionSize()),
     (NONE, [], [0, 0, 1, 1])),
    (lambda m: feed(m, ev(3, 16), ev(3, 17)), None),
    (lambda m: (m.getEventCollection(), popped(m.popEventFifo(3))),
     ([(3, drvev(17), False)], (3, 17))),
    (lambda m: m.setEventCollectionSize(None, 7), None),
    (lambda m: feed(m, *[ev(s % 4, s) for s in range(18, 40)]), None),
    (lambda m: [len(m.getEventCollection(p)) for p in range(4)], [5, 5, 6, 7]),
    (lambda m: m.setEventCollectionSize(None, (3, "1", 2.0, True)), None),
    (lambda m: (m.getEventCollectionSize(), seqs(m.getEventCollection())),
     ([3, 1, 2, 1], [28, 32, 34, 36, 37, 38, 39])),
]


def test_the_rules_hold_after_every_operation_of_a_sequence(m):
    for number, (operation, expected) in enumerate(SEQUENCE):
        result = operation(m)
        check_invariants(m)
        assert result == expected, "step %d" % number


# ---------------------------------------------------------------------------
# Filling, sizes.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("driven", ["step", "timer"])
def test_the_eleventh_event_drops_the_first(make, driven):
    m = make()
    events = [ev(1, s) for s in range(1, 12)]
    if driven == "timer":
        m.connect()
        m.script.extend(events)
        m.waitSteps(m.steps + 2)
        m.disconnect()
    else:
        feed(m, *events)
    assert seqs(m.getEventCollection(1)) == list(range(2, 12))
    everything = m.getEventCollection()
    assert [port for port, _, _ in everything] == [1] * 10 and seqs(everything)[0] == 2
    check_invariants(m)


@pytest.mark.parametrize("calls, sizes, asked", [
    ([(2, 5)], [10, 10, 5, 10], {2: 5, 3: 10}),
    ([(2, 10)], 10, {2: 10, 3: 10}),
    ([(None, [1, 2, 3, 4])], [1, 2, 3, 4], {3: 4}),
    ([(None, [1, 2, 3, 4]), (None, 7)], 7, {0: 7}),
    ([(None, range(4))], [0, 1, 2, 3], {2: 2}),
    ([(1, "4"), (3, 2.0)], [10, 4, 10, 2], {1: 4, 3: 2}),
])
def test_sizes(m, calls, sizes, asked):
    for port, size in calls:
        m.setEventCollectionSize(port, size)
    assert m._eventCollectionSizes == sizes and m.getEventCollectionSize() == sizes
    assert {port: m.getEventCollectionSize(port) for port in asked} == asked


def test_the_stored_sizes_are_handed_out_as_a_copy(m):
    m.setEventCollectionSize(None, [1, 2, 3, 4])
    m.getEventCollectionSize().append(5)
    assert m._eventCollectionSizes == [1, 2, 3, 4]


def test_a_port_with_size_0_still_matches_and_logs_its_events(m, journal):
    m.setEventCollectionSize(1, 0)
    m.registerWaitEvent(1, 16)
    feed(m, ev(1, 1), ev(2, 2))
    assert m.getWaitEvent(1) is None and m.getWaitEventRet(1)[0][1] == 16
    assert [e[1].split(":")[0] for e in journal.of("info")] == [ADDRESS + " port 1",
                                                                ADDRESS + " port 2"]
    assert seqs(m.getEventCollection()) == [2] and m.getEventCollection(1) == []


def test_size_changes_start_and_stop_the_timer(make):
    m = make(collect=0)
    m.connect()
    assert m._eventTimer is None
    m.setEventCollectionSize(2, 3)
    timer = m._eventTimer
    assert timer.is_alive()
    m.setEventCollectionSize(None, 0)
    assert m._eventTimer is None and timer.cancelled
    timer.join(HANG_LIMIT)
    assert not timer.is_alive()


# ---------------------------------------------------------------------------
# Reading.
# ---------------------------------------------------------------------------
def test_before_anything_was_collected(m):
    assert m.getEventCollection() == [] and m.getEventCollection(2) == []
    assert m.popEventFifo() == NONE and m.popEventFifo(2) == NONE
    m.clearEventCollection(2)
    assert (m._eventCollections, m.eventCollectionFifo) == (None, None)
    assert K.BaseMaster().popEventFifo() == NONE


@pytest.mark.parametrize("ports", [4, 70])
def test_a_port_read_to_its_end_answers_its_own_number(make, ports):
    m = make(numPorts=ports)
    last = ports - 1
    feed(m, ev(last, 1))
    assert popped(m.popEventFifo(last)) == (last, 1)
    for port in (last, 0, last):
        assert m.popEventFifo(port) == (port, None, None)


def test_collections_stored_as_other_sequences_are_read_through_their_protocol(m):
    """A tuple of slots, read positions in a list of a subclass holding a
    bool: read as Python reads them, the next entry handed out once."""
    feed(m, ev(1, 1), ev(1, 2))

    class Positions(list):
        def __getitem__(self, i):
            return True if i == 1 else super().__getitem__(i)

    m._eventCollections = tuple(m._eventCollections)
    m.eventCollectionFifo = Positions([0, 0, 0, 0])
    assert popped(m.popEventFifo(1)) == (1, 2)
    assert list(m.eventCollectionFifo) == [0, 2, 0, 0]
    assert m.popEventFifo(0) == (0, None, None)


def test_results_are_copies(m):
    feed(m, ev(1, 1))
    mine, everything = m.getEventCollection(1), m.getEventCollection()
    feed(m, ev(1, 2))
    m.clearEventCollection()
    assert seqs(mine) == [1] and everything == [(1, drvev(1), False)]


def test_the_dio_marker_is_kept_with_its_event(m):
    feed(m, ev(0, 1, dio=True), ev(0, 2))
    assert m.getEventCollection(0) == [(drvev(1), True), (drvev(2), False)]
    assert m.popEventFifo() == (0, drvev(1), True)


def test_clearing_one_port_keeps_the_others(m):
    feed(m, ev(1, 1), ev(2, 2), ev(1, 3), ev(3, 4))
    m.popEventFifo(1)
    m.clearEventCollection(1)
    assert m.getEventCollection(1) == [] and m._eventCollections[1] == []
    assert seqs(m.getEventCollection()) == [2, 4] and m.eventCollectionFifo == [0, 0, 0, 0]
    feed(m, ev(1, 5))
    assert popped(m.popEventFifo()) == (2, 2) and popped(m.popEventFifo(1)) == (1, 5)
    check_invariants(m)


# ---------------------------------------------------------------------------
# Ports out of range, bad sizes.
# ---------------------------------------------------------------------------
def event_text(seq):
    clock = time.strftime("%H:%M:%S", time.localtime(1700000000))
    return "('', 16, 'WARNING', 'APPEARED', 'DEVICE', %d, '%s.500')" % (seq, clock)


@pytest.mark.parametrize("port", [4, -1, -4, "1", None])
def test_an_event_out_of_range_is_a_warning_and_collecting_goes_on(m, journal, port):
    feed(m, ev(3, 1))
    before = (m.getEventCollection(), list(m.eventCollectionFifo))
    feed(m, ev(port, 2), ev(0, 3))
    warning = "%s port %s: Failed to handle event: Event out of range: %s, port %s, event %s" % (
        ADDRESS, port, ADDRESS, port, event_text(2))
    assert [e[1] for e in journal.of("warning")] == [warning]
    # not filed under another port; the next event is collected
    assert m.getEventCollection() == before[0] + [(0, drvev(3), False)]
    assert m.eventCollectionFifo == before[1]
    check_invariants(m)


def test_an_event_out_of_range_is_logged_first(m, journal):
    # a wait takes any port key: the event of port 4 completes the wait for
    # port 4 before it is refused by the collections
    m.registerWaitEvent(4, 16)
    feed(m, ev(4, 1))
    assert m.getWaitEvent(4) is None and m.getWaitEventRet(4)[0][1] == 16
    assert journal.of("info")[0][1].startswith(ADDRESS + " port 4: Read event ")
    assert journal.of("warning")[0][1].startswith(ADDRESS + " port 4: Failed to handle event")


@pytest.mark.parametrize("call, error", [
    (lambda m: m.getEventCollection(4), IndexError),
    (lambda m: m.getEventCollection(-1), IndexError),
    (lambda m: m.getEventCollection("1"), TypeError),
    (lambda m: m.popEventFifo(4), IndexError),
    (lambda m: m.popEventFifo(-1), IndexError),
    (lambda m: m.clearEventCollection(4), IndexError),
    (lambda m: m.clearEventCollection(-4), IndexError),
    (lambda m: m.setEventCollectionSize(4, 5), IndexError),
    (lambda m: m.setEventCollectionSize(-1, 5), IndexError),
    (lambda m: m.setEventCollectionSize(1, "x"), ValueError),
    (lambda m: m.setEventCollectionSize(1, [1, 2]), TypeError),
    (lambda m: m.setEventCollectionSize(1, None), TypeError),
    (lambda m: m.setEventCollectionSize(None, [1, "x", 3, 4]), ValueError),
    # a size is a count of events: one with a fraction is no size at all
    (lambda m: m.setEventCollectionSize(0, 2.5), ValueError),
    (lambda m: m.setEventCollectionSize(None, 0.5), ValueError),
    (lambda m: m.setEventCollectionSize(None, [5, 2.5, 5, 5]), ValueError),
    (lambda m: m.getEventCollectionSize(-1), IndexError),
    (lambda m: m.getEventCollectionSize(4), IndexError),
])
def test_refused_calls_change_nothing(m, call, error):
    feed(m, ev(1, 1), ev(2, 2), ev(1, 3))
    m.popEventFifo()
    m.setEventCollectionSize(None, [5, 5, 5, 5])
    before = (m._eventCollectionSizes[:], m.getEventCollection(), m.eventCollectionFifo[:])
    with pytest.raises(error):
        call(m)
    assert not m._threadLock.locked()
    assert before == (m._eventCollectionSizes, m.getEventCollection(), m.eventCollectionFifo)


def test_negative_ports_are_refused_before_anything_was_collected(m):
    for call in (m.getEventCollection, m.popEventFifo, m.clearEventCollection):
        with pytest.raises(IndexError):
            call(-1)
    with pytest.raises(IndexError):
        m.setEventCollectionSize(-1, 3)
    assert m._eventCollectionSizes == 10


def test_a_master_that_does_not_know_its_ports_refuses_only_negative_ports(m):
    # numPorts 0: the kind of the port is checked where it enters, and the
    # collections refuse what no list position can be
    m.numPorts = 0
    for call in (m.getEventCollection, m.popEventFifo, m.clearEventCollection):
        with pytest.raises(IndexError, match=r"^event collection port -1 out of range$"):
            call(-1)
        with pytest.raises(TypeError):
            call("1")
    assert m.getEventCollection(2) == []
    assert m.popEventFifo(2)[1] is None
    m.clearEventCollection(2)


@pytest.mark.parametrize("sizes", [[2, 2], [2] * 5], ids=["shorter", "longer"])
def test_a_per_port_size_list_of_another_length_than_the_ports_is_refused(m, sizes):
    feed(m, ev(3, 1))
    with pytest.raises(ValueError, match=r"^event collection sizes \[2(, 2)+\]: %d sizes for 4 "
                                         r"ports$" % len(sizes)):
        m.setEventCollectionSize(None, sizes)
    assert m._eventCollectionSizes == 10
    # every port still collects
    feed(m, ev(3, 2), ev(1, 3))
    assert seqs(m.getEventCollection()) == [1, 2, 3]


def test_ports_added_after_the_first_event_collect_and_are_read(m):
    feed(m, ev(1, 1))
    m.numPorts = 5
    m._eventCollections.append(None)     # how a master that grows gives its new port a slot
    feed(m, ev(4, 2))
    assert popped(m.popEventFifo()) == (1, 1) and popped(m.popEventFifo(4)) == (4, 2)
    check_invariants(m)


def test_without_a_front_end_events_are_still_collected(registry, journal, monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    m = EventMaster(baseDrv=FakeBaseDriver(registry), address=ADDRESS, journal=journal)
    feed(m, ev(1, 1), ev(2, 2))
    assert seqs(m.getEventCollection()) == [1, 2]


def test_readers_and_the_timer_share_the_collections(make):
    """A reader thread pops while the timer collects: every event is handed
    out once, in arrival order per port."""
    m = make()
    m.connect()
    m.setEventCollectionSize(None, 1000)
    got, stop = [], threading.Event()

    def reader():
        while not stop.is_set():
            port, event, _ = m.popEventFifo()
            if event is not None:
                got.append((port, event[4]))
    t = threading.Thread(target=reader)
    t.start()
    try:
        for s in range(200):
            m.script.append(ev(s % 4, s))
        m.waitSteps(m.steps + 2)
    finally:
        stop.set()
        t.join(HANG_LIMIT)
        m.disconnect()
    while True:
        port, event, _ = m.popEventFifo()
        if event is None:
            break
        got.append((port, event[4]))
    # each event once, the oldest unread first
    assert got == [(s % 4, s) for s in range(200)]
    check_invariants(m)
