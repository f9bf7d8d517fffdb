"""An answer that comes after its read gave up, for every row of the table:
it goes to no other read. A read gives up at its time-out while its fake
master holds the answers back (a master busy for a while); the master then
answers what it owes once the next read's request has come, before that
read's own answer: the race of a late answer with the next request, which
dropping what waits before a request cannot win.

And an answer that never comes (a datagram or frame lost, a master that
reset) costs at most the read that meets it: the reads after it each answer
their own value, and the link is brought back into step once."""

import threading

import pytest

from fakes.links import read_wait
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT, LATE, TWICE
from velmora.base.Brandolt import MasterNotConnectedException as MNCE

# How long the read the fake leaves waiting waits for its answer.
GIVE_UP = 0.2


def two_indices(row, subject, value):
    """The RW data written at its index and ``value`` at the next one, the
    reads set to give up soon: (master, port, (index, data), (next index,
    value), the wire)."""
    m, port = subject.master, subject.port
    index, data = row.RW
    assert m.write(port, index, 0, data, None) == 0
    assert m.write(port, index + 1, 0, value, None) == 0
    read_wait(m, GIVE_UP)
    return m, port, (index, data), (index + 1, value), row.wire(subject)


def test_a_late_answer_never_answers_the_next_read(row, subject):
    """A read of one index gives up with its time-out, every sending of it
    unanswered; the read of the RW index that follows meets the late answers
    of the first before its own. It answers the RW data, never the late
    value, and the reads after it answer each its own. Before, the TMG-IP,
    Balluff, TMG-USB and ifm-USB reads answered the late value as the RW
    index's (a TMG confirmation and an ifm answer do not say which index
    they answer), and the ioFly-BLE read refused the late reply as the
    reply it took."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    m, port, (index, data), (other, value), wire = two_indices(row, subject, b"late value")
    wire.hold()
    with pytest.raises(row.TIMED_OUT):
        m.read(port, other)
    # every sending of that read has reached the fake and is held
    assert wire.settle()
    wire.answer_late()
    read_wait(m, ANSWER_LIMIT)
    assert m.read(port, index) == data
    # the late answers went out while that read waited for its own
    assert wire.late_sent.is_set()
    assert m.read(port, other) == value
    assert m.read(port, index) == data


def test_a_lost_answer_costs_at_most_the_read_that_meets_it(row, subject):
    """The fake master never answers one request of a read (its answer
    lost); the reads of two indices that follow in turn answer each its own
    value, and a family whose answers do not say which request they answer
    sent its barrier request once. Before, a TMG-USB, ifm-USB or IQ2-USB
    read after the loss failed with the time-out, every one of them, and a
    TMG-IP or Balluff read cost a time-out and a repeat, every one of them:
    each took its own answer for the lost one's, late, and was owed in turn."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    m, port, (index, data), (other, value), wire = two_indices(row, subject, b"other value")
    assert wire.settle()
    since = len(wire.asked)
    wire.ignore = 1
    try:
        first = m.read(port, other)
    except row.TIMED_OUT:
        first = None
    assert wire.lost and first in (None, value)
    read_wait(m, ANSWER_LIMIT)
    assert [m.read(port, i) for i in (index, other, index, other)] == [data, value, data, value]
    if row.BARRIER is not None:
        assert wire.settle()
        assert wire.keys_since(since).count(row.BARRIER) == 1


def test_a_barrier_unanswered_sends_nothing_of_its_read(row, subject):
    """The answer of a read is lost, and so is every answer to the barrier
    the next read sends: that read fails with the time-out and nothing of
    its own request goes out; the barrier stays owed, and the reads after it
    bring the link back into step: none answers another's value, and the
    last two answer their own."""
    if row.BARRIER is None:
        pytest.skip("the family sends no barrier")
    m, port, (index, data), (other, value), wire = two_indices(row, subject, b"other value")
    wire.ignore = 1
    try:
        m.read(port, other)
    except row.TIMED_OUT:
        pass
    assert wire.settle()
    since = len(wire.asked)
    wire.ignore = 10 ** 6
    with pytest.raises(row.TIMED_OUT):
        m.read(port, index)
    assert wire.settle()
    wire.ignore = 0
    assert set(wire.keys_since(since)) == {row.BARRIER}
    barriers = len(wire.keys_since(since))
    # the barrier left owed may take the next read's answer for its late one
    # (a TMG confirmation may be its error answer): that read may fail too
    try:
        assert m.read(port, other) == value
    except row.TIMED_OUT:
        pass
    read_wait(m, ANSWER_LIMIT)
    assert [m.read(port, i) for i in (index, other)] == [data, value]
    # the barrier went out within the bound of the read that sent it: no
    # more often than that read sends its own request when nothing answers
    read_wait(m, GIVE_UP)
    start, wire.ignore = len(wire.asked), 10 ** 6
    with pytest.raises(row.TIMED_OUT):
        m.read(port, other)
    assert wire.settle()
    assert 1 <= barriers <= len(wire.keys_since(start))


def lose_one_answer(row, subject, value):
    """``two_indices`` after a read of the next index whose answer the fake
    lost: a request the barrier is sent for is owed."""
    if row.BARRIER is None:
        pytest.skip("the family sends no barrier")
    m, port, (index, data), (other, value), wire = two_indices(row, subject, value)
    wire.ignore = 1
    try:
        m.read(port, other)
    except row.TIMED_OUT:
        pass
    assert wire.settle() and wire.lost
    return m, port, (index, data), (other, value), wire


def test_a_barrier_answered_twice_answers_no_read(row, subject):
    """The master answers the barrier twice (a datagram duplicated on its
    way, a frame sent again): the second copy is no answer to the read
    that sent the barrier, nor to any read after it. Before, a TMG-IP or
    Balluff read took the master information for its ISDU error answer
    (IOLinkException 0x3130, the first octets of the firmware text)."""
    m, port, (index, data), (other, value), wire = lose_one_answer(row, subject, b"other value")
    since = len(wire.asked)
    wire.misbehave(TWICE)
    read_wait(m, ANSWER_LIMIT)
    assert [m.read(port, i) for i in (index, other, index)] == [data, value, data]
    # the barrier went first, and got both copies of its answer
    assert wire.keys_since(since)[0] == row.BARRIER


def test_a_barrier_answered_late_answers_no_read(row, subject):
    """The barrier of a read is answered only after that read gave up, once
    the next read has sent its own barrier; the master stays one answer
    behind, so the answer to that barrier comes once the read's own request
    has gone out, before its answer: neither master answer is taken for a
    read's. Before, the TMG reads took the second one for their error answer
    (IOLinkException 0x3130)."""
    m, port, (index, data), (other, value), wire = lose_one_answer(row, subject, b"other value")
    wire.hold()
    with pytest.raises(row.TIMED_OUT):
        m.read(port, index)
    assert wire.settle()
    since = len(wire.asked)
    wire.answer_late(behind=1)
    read_wait(m, ANSWER_LIMIT)
    assert [m.read(port, i) for i in (index, other, index)] == [data, value, data]
    assert wire.late_sent.is_set()
    assert wire.keys_since(since)[0] == row.BARRIER


def test_nothing_of_a_read_goes_out_once_its_master_is_no_longer_open(row, subject):
    """The answer of a read is lost; the barrier of the next read is
    answered only once the master is no longer open (marked disconnected,
    as a disconnect that returned while the exchange waited leaves it):
    that read's own request never goes out, the gate being asked before
    every sending, the barrier's and the request's alike. Before, an IQ2-USB
    read wrote its telegram after its barrier without asking."""
    m, port, (index, data), (other, value), wire = lose_one_answer(row, subject, b"other value")
    read_key = wire.key(wire.lost[0])
    release = threading.Event()
    wire.misbehave(LATE, release)
    since, asked = len(wire.asked), len(wire.requests)
    read_wait(m, ANSWER_LIMIT)
    got = []

    def read():
        try:
            got.append(m.read(port, index))
        except Exception as error:
            got.append(error)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        # the barrier has reached the master, which holds its answer back
        wire.wait_requests(asked + 1)
        assert wire.keys_since(since) == [row.BARRIER]
        m._connected = False
        assert not m.connected()
    finally:
        release.set()
        reader.join(HANG_LIMIT)
        m._connected = True
    assert got and isinstance(got[0], MNCE)
    assert wire.settle()
    assert read_key not in wire.keys_since(since)
