"""An answer that comes after its read gave up, for every row of the table:
it goes to no other read. A read gives up at its time-out while its fake
master holds the answers back (a master busy for a while); the master then
answers what it owes once the next read's request has come, before that
read's own answer: the race of a late answer with the next request, which
dropping what waits before a request cannot win."""

import pytest

from fakes.links import read_wait
from peers.scripted import ANSWER_LIMIT

# How long the read the fake leaves waiting waits for its answer.
GIVE_UP = 0.2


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
    m, port = subject.master, subject.port
    index, data = row.RW
    other, value = index + 1, b"late value"
    assert m.write(port, index, 0, data, None) == 0
    assert m.write(port, other, 0, value, None) == 0
    wire = row.wire(subject)
    read_wait(m, GIVE_UP)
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
