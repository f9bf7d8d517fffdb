"""A master that comes back owes nothing, for every row of the table.

A master goes silent (its power cut: no request of any kind is answered)
while calls of several kinds give up on it; it comes back at its address and
the program reconnects it: the reads after the reconnect answer each their
own value, and none of them pays for a request the master left unanswered
before it.

A read gives up on a busy master, and the program disconnects and connects
again; the master then sends what it still owed before the answers to the
connect's requests: the connect takes none of it for its own, and the reads
after it answer their own values.

A stream runs while its master is switched off, which forgets the stream it
sent by itself: after the reconnect the stream goes on, or, where the
master cannot stream again, ends with its failure counted."""

import time

import pytest

from conformance.test_late_answer import GIVE_UP, kind, two_reads  # noqa: F401 (a fixture)
from fakes.links import read_wait
from fakes.network import Lan
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT, Pusher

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


def rows_or_end(m, count):
    """Whether the stream's table of ``m`` holds ``count`` rows, or the
    stream has ended, waiting for either at most HANG_LIMIT seconds."""
    table = m.getStreamTable()
    deadline = time.monotonic() + HANG_LIMIT
    while len(table.rows) < count and m.isStreamingActive():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def streaming(row, subject, env, sampling):
    """A stream of the subject's port, timed or sent by the master itself
    (its fake sending a sample every 20 ms while it streams), one sample
    taken already."""
    m, fake = subject.master, subject.fake
    timed = sampling == "timed"
    if not timed and row.master_side is None:
        pytest.skip("%s: the fake master does not stream by itself" % row.name)
    m.streamProcessDataStart(subject.port, sampleTimeMs=100, timedSampling=timed)
    env.closing(m, lambda m: m.isStreamingActive() and m.streamProcessDataStop())
    if not timed:
        sample = row.master_side(fake)
        env.closing(Pusher(lambda _: sample(), None, period=0.02), Pusher.close)
    assert rows_or_end(m, 1) and m.isStreamingActive()
    return m


@pytest.mark.parametrize("sampling", ["timed", "master-side"])
def test_a_stream_goes_on_after_its_master_comes_back(row, subject, env, sampling):
    """A stream runs; the master is switched off (it answers nothing and
    forgets the stream it sent by itself), comes back, and the program
    reconnects it: the reconnect returns, the stream still runs, and
    samples come again. A timed stream reads on by itself; a reconnect
    that does not ask the master again for the stream it sends by itself
    leaves a stream that says it runs and takes nothing."""
    m = streaming(row, subject, env, sampling)
    read_wait(m, GIVE_UP)
    switch_on = row.switch_off(env, subject)
    switch_on()
    read_wait(m, ANSWER_LIMIT)
    assert m.reconnect() is None
    taken = len(m.getStreamTable().rows)
    assert rows_or_end(m, taken + 2)
    assert m.isStreamingActive(subject.port)
    assert len(m.getStreamTable().rows) >= taken + 2


def test_a_stream_its_master_cannot_send_again_ends_with_its_failure(row, subject, env):
    """The master comes back from its switch-off unable to stream (it
    refuses a stream's start): the reconnect returns, and the stream it
    sent by itself ends, its failure counted as a failed read, the samples
    it took kept. A stream that says it runs while nothing comes fails it."""
    if row.refuse_streams is None:
        pytest.skip("%s: the fake master cannot refuse a stream" % row.name)
    m = streaming(row, subject, env, "master-side")
    errors = m.streamProcessDataGetNumErrors()
    switch_on = row.switch_off(env, subject)
    row.refuse_streams(subject.fake)
    switch_on()
    read_wait(m, ANSWER_LIMIT)
    taken = len(m.getStreamTable().rows)
    assert m.reconnect() is None
    assert not m.isStreamingActive()
    assert m.streamProcessDataGetNumErrors() == errors + 1
    assert len(m.getStreamTable().rows) >= taken >= 1
