"""A connect after a read that gave up on a busy master, for every row of
the table: the master sends what it still owed before the answers to the
connect's requests; the connect takes none of it for its own, and the reads
after it answer their own values."""

import pytest

from conformance.test_late_answer import two_reads
from fakes.links import read_wait
from peers.scripted import ANSWER_LIMIT


def test_a_connect_takes_no_late_answer_for_its_own(row, subject):
    """A read gives up on a busy master; the program disconnects the master
    and connects it again, and the master then answers what it still owed
    before the answers to the connect's requests: the connect works, taking
    none of those for its own, and the reads after it answer their own
    values."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    m, (read, other), (data, value), _, wire = two_reads(row, subject, "indices", b"late value")
    wire.hold()
    with pytest.raises(row.TIMED_OUT):
        other()
    assert wire.settle()
    m.disconnect(check=True)
    wire.answer_late()
    m.connect()
    # the late answers came while the connect waited
    assert wire.late_sent.is_set()
    read_wait(m, ANSWER_LIMIT)
    assert [read(), other(), read()] == [data, value, data]
