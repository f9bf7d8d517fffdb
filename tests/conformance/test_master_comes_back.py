"""A master that comes back owes nothing, for every row of the table.

A master goes silent (its power cut: no request of any kind is answered)
while calls of several kinds give up on it; it comes back at its address and
the program reconnects it: the reads after the reconnect answer each their
own value, and none of them pays for a request the master left unanswered
before it.

A read gives up on a busy master, and the program disconnects and connects
again, or reconnects it; the master then sends what it still owed before
the answers to the connect's (or reconnect's) requests: neither takes any
of it for its own, and the reads after it answer their own values. What
the master owes stays owed until the connect or reconnect has succeeded:
one that fails before anything is sent settles nothing.

A stream runs while its master is switched off, which forgets the stream it
sent by itself: after the reconnect the stream goes on, or, where the
master cannot stream again, ends with its failure counted."""

import time

import icmplib
import pytest
import serial.tools.list_ports

from conformance.test_late_answer import GIVE_UP, kind, two_reads  # noqa: F401 (a fixture)
from fakes.links import read_wait
from fakes.network import Lan
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT, Pusher
from velmora.base import Brandolt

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


def connect_again(row, m, env, wire):
    """Disconnected and connected again, the master answering what it owed
    before the answers to the connect's requests."""
    m.disconnect(check=True)
    wire.answer_late()
    m.connect()
    assert wire.late_sent.is_set()


def reconnect(row, m, env, wire):
    """Reconnected (a USB master's line closed and opened again on the same
    device, which keeps what the master still sends), the master answering
    what it owed before the answer to the reconnect's first request. A line
    opened anew that forgets what was owed on the old one takes a late ISDU
    answer for the answer to the reconnect's port read (TMG-USB: "Failed to
    reconnect")."""
    Lan({m.address: None}).install(env.monkeypatch)
    wire.answer_late()
    assert m.reconnect() is None
    assert wire.late_sent.is_set()


def reconnect_refused(row, m, env, wire):
    """A reconnect that fails before anything is sent (the echo refused, a
    USB master's device not listed); the master answers what it owed once
    the next read has sent its request. A reconnect that settles what was
    owed before it has succeeded gives that read the late value."""
    if row.ON_LOOP:
        pytest.skip("the reconnect of a Bluetooth LE master scans the radio, which finds it")
    if row.SERIAL_LINE:
        env.monkeypatch.setattr(serial.tools.list_ports, "comports",
                                lambda include_links=False: [])
        refused = Brandolt.DriverException
    else:
        Lan({m.address: None}).install(env.monkeypatch).refusal = \
            icmplib.SocketPermissionError(False)
        refused = icmplib.SocketPermissionError
    since = len(wire.asked)
    with pytest.raises(refused):
        m.reconnect()
    assert wire.settle()
    assert wire.keys_since(since) == []
    wire.answer_late()


@pytest.mark.parametrize("between", [connect_again, reconnect, reconnect_refused],
                         ids=lambda f: f.__name__)
def test_what_a_busy_master_owed_answers_nothing_after(row, subject, env, between):
    """A read gives up on a busy master; then (``between``) the program
    connects it again, reconnects it, or fails to reconnect it: none of it
    takes what the master still owed for its own, and the reads after it
    answer their own values, the first one meeting the late answers where
    nothing before did."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    m, (read, other), (data, value), _, wire = two_reads(row, subject, "indices", b"late value")
    wire.hold()
    with pytest.raises(row.TIMED_OUT):
        other()
    assert wire.settle()
    between(row, m, env, wire)
    read_wait(m, ANSWER_LIMIT)
    assert [read(), other(), read()] == [data, value, data]
    assert wire.late_sent.is_set()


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
