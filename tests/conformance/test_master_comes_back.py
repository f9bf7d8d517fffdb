"""A master that comes back owes nothing, for every row of the table.

A master goes silent (its power cut: no request of any kind is answered)
while calls of several kinds give up on it; it comes back at its address and
the program reconnects it: the reads after the reconnect answer each their
own value, and none of them pays for a request the master left unanswered
before it.

A read gives up on a busy master, and the program disconnects and connects
again; the master then sends what it still owed before the answers to the
connect's requests: the connect takes none of it for its own, and the reads
after it answer their own values."""

import pytest

from conformance.test_late_answer import GIVE_UP, kind, two_reads  # noqa: F401 (a fixture)
from fakes.links import read_wait
from fakes.network import Lan
from peers.scripted import ANSWER_LIMIT

# The calls of each kind that give up on a silent master: (row, master,
# port, (read, other read)) -> the call.
CALLS = {
    "read": lambda row, m, port, reads: reads[1](),
    "write": lambda row, m, port, reads: m.write(port, row.RW[0], 0, b"lost", None),
    "page": lambda row, m, port, reads: m.read(port, 0),
    "information": lambda row, m, port, reads: m.getMasterInfo(),
}


@pytest.mark.parametrize("lost", [("read", "write"), ("write", "page"),
                                  ("read", "write", "page"), ("information", "read")],
                         ids="+".join)
def test_a_master_that_comes_back_answers_every_read_after_its_reconnect(row, subject, env,
                                                                          kind, lost):
    """The master goes silent; a call of each kind fails with the time-out
    (the barriers some of them send unanswered too); the master comes back
    and the program reconnects it: the reconnect returns, the reads after
    it answer their own values in turn, and the master's connection counts
    as good."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    m, reads, (data, value), _, wire = two_reads(row, subject, kind, b"other value")
    read, other = reads
    Lan({m.address: None}).install(env.monkeypatch)
    assert wire.settle()
    wire.ignore = 10 ** 6
    for call in lost:
        with pytest.raises(row.TIMED_OUT):
            CALLS[call](row, m, subject.port, reads)
    assert wire.settle()
    # the master comes back
    wire.ignore = 0
    read_wait(m, ANSWER_LIMIT)
    assert m.reconnect() is None
    assert [read(), other(), read()] == [data, value, data]
    assert not m.hasConnectionError()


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
