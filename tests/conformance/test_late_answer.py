"""An answer that comes after its read gave up, for every row of the table:
it goes to no other read. A read gives up at its time-out while its fake
master holds the answers back (a master busy for a while); the master then
answers what it owes once the next read's request has come, before that
read's own answer: the race of a late answer with the next request, which
dropping what waits before a request cannot win.

And an answer that never comes (a datagram or frame lost, a master that
reset) costs at most the read that meets it: the reads after it each answer
their own value, and the link is brought back into step once.

And a read made inside a read that waits for its answer (a signal handler
that runs in the waiting thread) takes no answer of the other."""

import contextlib
import signal
import threading

import pytest

from fakes.clock import PackageClock
from fakes.links import no_python_in_waits, read_wait
from fakes.threads import value_or_error
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT, TWICE
from velmora.base import Brandolt
from velmora.base.Brandolt import MasterNotConnectedException as MNCE

# How long the read the fake leaves waiting waits for its answer.
GIVE_UP = 0.2


def two_reads(row, subject, kind, value):
    """Two reads of the master whose answers differ, set to give up soon:
    of two indices (the RW data written at its index and ``value`` at the
    next one), or of two addresses of the Direct Parameter page (index 0 at
    the row's ``PAGE_ADDRESSES``, whose octets the fake keeps). Answers
    (master, (read, other read), (its answer, the other's), the barrier key
    where the answers of the two may be taken one for the other, else None,
    the wire)."""
    m, port = subject.master, subject.port
    if kind == "indices":
        index, data = row.RW
        assert m.write(port, index, 0, data, None) == 0
        assert m.write(port, index + 1, 0, value, None) == 0
        reads = (lambda: m.read(port, index), lambda: m.read(port, index + 1))
        answers = (data, value)
        alike = not row.ANSWERS_NAME_INDEX
    else:
        if row.PAGE_ADDRESSES is None:
            pytest.skip("the family's fake keeps no Direct Parameter page by address")
        page = m.read(port, 0)
        a, b = row.PAGE_ADDRESSES
        reads = (lambda: m.read(port, 0, a), lambda: m.read(port, 0, b))
        answers = (page[a:a + 1], page[b:b + 1])
        assert answers[0] != answers[1]
        alike = True
    read_wait(m, GIVE_UP)
    return m, reads, answers, row.BARRIER if alike else None, row.wire(subject)


@pytest.fixture(params=["indices", "page addresses"])
def kind(request):
    """What the two reads of a test read: two indices, or two addresses of
    the Direct Parameter page (a page read's answer may name no address)."""
    return request.param


def test_a_late_answer_never_answers_the_next_read(row, subject, kind):
    """A read of one index gives up with its time-out, every sending of it
    unanswered; the read of the RW index that follows meets the late answers
    of the first before its own. It answers the RW data, never the late
    value, and the reads after it answer each its own. A TMG confirmation
    and an ifm answer do not say which index they answer: a read that takes
    the late value for the RW index's, or (ioFly-BLE) refuses the late reply
    as the reply it took, fails it."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    m, (read, other), (data, value), _, wire = two_reads(row, subject, kind, b"late value")
    wire.hold()
    with pytest.raises(row.TIMED_OUT):
        other()
    # every sending of that read has reached the fake and is held
    assert wire.settle()
    wire.answer_late()
    read_wait(m, ANSWER_LIMIT)
    assert read() == data
    # the late answers went out while that read waited for its own
    assert wire.late_sent.is_set()
    assert other() == value
    assert read() == data


def test_a_lost_answer_costs_at_most_the_read_that_meets_it(row, subject, kind):
    """The fake master never answers one request of a read (its answer
    lost); the reads of two indices that follow in turn answer each its own
    value, and a family whose answers do not say which request they answer
    sent its barrier request once. A read that takes its own answer for the
    lost one's, late, and is owed in turn fails it: every read after the
    loss then fails with the time-out (TMG-USB, ifm-USB, IQ2-USB, ioFly-BLE)
    or costs a time-out and a repeat (TMG-IP, Balluff, an ioFly-IP page read
    after a lost reply to a page read of another address). Where
    the answers name what they answer (an ioFly ISDU reply its object), no
    barrier goes out."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    m, (read, other), (data, value), barrier, wire = two_reads(row, subject, kind,
                                                               b"other value")
    assert wire.settle()
    since = len(wire.asked)
    wire.ignore = 1
    try:
        first = other()
    except row.TIMED_OUT:
        first = None
    assert wire.lost and first in (None, value)
    read_wait(m, ANSWER_LIMIT)
    assert [f() for f in (read, other, read, other)] == [data, value, data, value]
    if row.BARRIER is not None:
        assert wire.settle()
        assert wire.keys_since(since).count(row.BARRIER) == (barrier is not None)


def lose_one_answer(row, subject, value, kind="indices"):
    """``two_reads`` after a read of the other one whose answer the fake
    lost: a request the barrier is sent for is owed. Answers (master, (read,
    other read), (its answer, the other's), the wire)."""
    if row.BARRIER is None:
        pytest.skip("the family sends no barrier")
    m, (read, other), (data, value), barrier, wire = two_reads(row, subject, kind, value)
    if barrier is None:
        pytest.skip("no barrier goes out for these reads")
    wire.ignore = 1
    try:
        other()
    except row.TIMED_OUT:
        pass
    assert wire.settle() and wire.lost
    return m, (read, other), (data, value), wire


def test_a_barrier_unanswered_sends_nothing_of_its_read(row, subject, kind):
    """The answer of a read is lost, and so is every answer to the barrier
    the next read sends: that read fails with the time-out and nothing of
    its own request goes out; the barrier stays owed, and the reads after it
    bring the link back into step: none answers another's value, and the
    last two answer their own."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    m, (read, other), (data, value), wire = lose_one_answer(row, subject, b"other value", kind)
    since = len(wire.asked)
    wire.ignore = 10 ** 6
    with pytest.raises(row.TIMED_OUT):
        read()
    assert wire.settle()
    wire.ignore = 0
    assert set(wire.keys_since(since)) == {row.BARRIER}
    barriers = len(wire.keys_since(since))
    # the barrier left owed may take the next read's answer for its late one
    # (a TMG confirmation may be its error answer): that read may fail too
    try:
        assert other() == value
    except row.TIMED_OUT:
        pass
    read_wait(m, ANSWER_LIMIT)
    assert [read(), other()] == [data, value]
    # the barrier went out within the bound of the read that sent it: no
    # more often than that read sends its own request when nothing answers
    read_wait(m, GIVE_UP)
    start, wire.ignore = len(wire.asked), 10 ** 6
    with pytest.raises(row.TIMED_OUT):
        other()
    assert wire.settle()
    assert 1 <= barriers <= len(wire.keys_since(start))


# How late the fake answers the read the signal handler interrupts, once the
# handler has begun: time for a read made inside it to send its request.
NESTED_LATE = 0.4


@contextlib.contextmanager
def signalled_at_the_next_request(row, wire, handler, began, waiting_thread=False):
    """The fake master, on receipt of the next request it answers, signals
    SIGUSR1 (which ``handler`` handles in the main thread: the test's) to
    its own thread, so that no wait of the main thread is interrupted and
    only the package's asking for pending signals runs the handler; sends a
    frame the read drops (``row.STRAY``: the read goes back to wait); and
    answers ``NESTED_LATE`` after the handler began (``began`` set). With
    ``waiting_thread`` the signal goes to the main thread instead: a wait
    in Python's own socket code (an HTTP answer's) runs the handler once
    the signal interrupts it, and asks for no signal otherwise."""
    # a signal handler runs in the main thread only
    assert threading.current_thread() is threading.main_thread()
    target = threading.get_ident() if waiting_thread else None
    stray = [] if row.STRAY is None else [row.stray(wire), 0]

    def signal_here(request):
        signal.pthread_kill(target or threading.get_ident(), signal.SIGUSR1)
        return []

    def wait_for_the_handler(request):
        assert began.wait(HANG_LIMIT)
        return [NESTED_LATE]

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        wire.before_next_answer = lambda request: [signal_here] + stray + [wait_for_the_handler]
        yield
    finally:
        signal.signal(signal.SIGUSR1, previous)


def test_a_read_inside_a_waiting_read_takes_no_answer_of_it(row, subject, frontend, monkeypatch):
    """The fake master, on receipt of a read's request, has a signal made
    pending, sends a frame the read drops, and answers only once the
    handler runs in the waiting thread, late; the handler reads another
    index of the same master. The handler runs as the read goes back to
    wait, before anything of the read is sent again; neither read answers
    the other's value: the outer one answers its own, and the inner one
    gives what the row says (INNER_READ): refused by name (DriverException),
    where the outer exchange awaits its answer in that thread, or its own
    value, where it waits on the shared loop's thread. Nothing of the
    test's that is Python code runs in the read's waits: the handler runs
    where the package asks for signals."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    no_python_in_waits(monkeypatch, frontend)
    m, (read, other), (data, value), _, wire = two_reads(row, subject, "indices", b"inner value")
    read_wait(m, ANSWER_LIMIT)
    assert wire.settle()
    # the requests a read sends, the fake answering at once
    since = len(wire.asked)
    assert read() == data
    assert wire.settle()
    per_read = len(wire.asked) - since
    started, ended, outer_done = threading.Event(), threading.Event(), threading.Event()
    got = {}

    def handler(signum, frame):
        got["inside"] = not outer_done.is_set()
        started.set()
        try:
            got["inner"] = other()
        except Exception as e:  # the refusal, named below
            got["inner"] = e
        ended.set()

    since = len(wire.asked)
    with signalled_at_the_next_request(row, wire, handler, started):
        outer = read()
        outer_done.set()
        assert ended.wait(HANG_LIMIT)
    # the handler ran while the outer read waited for its answer
    assert got["inside"]
    inner = got["inner"]
    assert outer == data
    assert row.INNER_READ in ("refused", "answered")
    if row.INNER_READ == "refused":
        assert isinstance(inner, Brandolt.DriverException), inner
        assert "refused inside an exchange on its link that awaits its answer" in str(inner)
    else:
        assert inner == value
    # the outer read's requests went out once (the inner one's too where it
    # was answered): nothing was sent again while the handler was pending
    assert wire.settle()
    sent = per_read * (2 if row.INNER_READ == "answered" else 1)
    assert len(wire.asked) - since == sent, wire.keys_since(since)
    # the link is in step afterwards
    assert [read(), other()] == [data, value]


class HandlersError(Exception):
    """What the signal handler of a test lets escape."""


def test_a_read_a_signal_handler_ends_leaves_its_answer_owed(row, subject):
    """A signal handler that runs while a read waits for its answer lets an
    error escape: the read fails with it, and its answer, which the master
    sends after, answers none of the reads after it. A request left owed
    only by a time-out or an interrupt (or a sending cut short after its
    write not counted) gives a TMG-IP, Balluff, TMG-USB or ifm-USB read
    after it the failed read's value, and fails the test."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    m, (read, other), (data, value), _, wire = two_reads(row, subject, "indices", b"late value")
    read_wait(m, ANSWER_LIMIT)
    assert wire.settle()
    began = threading.Event()

    def handler(signum, frame):
        began.set()
        raise HandlersError

    with signalled_at_the_next_request(row, wire, handler, began):
        with pytest.raises(HandlersError):
            other()
    assert [read(), read(), other()] == [data, data, value]


def test_a_barrier_answered_twice_answers_no_read(row, subject):
    """The master answers the barrier twice (a datagram duplicated on its
    way, a frame sent again): the second copy is no answer to the read
    that sent the barrier, nor to any read after it. A read that takes the
    master information for its ISDU error answer raises IOLinkException
    0x3130 (the first octets of the firmware text)."""
    m, (read, other), (data, value), wire = lose_one_answer(row, subject, b"other value")
    since = len(wire.asked)
    wire.misbehave(TWICE)
    read_wait(m, ANSWER_LIMIT)
    assert [read(), other(), read()] == [data, value, data]
    # the barrier went first, and got both copies of its answer
    assert wire.keys_since(since)[0] == row.BARRIER


def test_a_barrier_answered_late_answers_no_read(row, subject):
    """The barrier of a read is answered only after that read gave up, once
    the next read has sent its own barrier; the master stays one answer
    behind, so the answer to that barrier comes once the read's own request
    has gone out, before its answer: neither master answer is taken for a
    read's. A TMG read that takes the second one for its error answer raises
    IOLinkException 0x3130."""
    m, (read, other), (data, value), wire = lose_one_answer(row, subject, b"other value")
    wire.hold()
    with pytest.raises(row.TIMED_OUT):
        read()
    assert wire.settle()
    since = len(wire.asked)
    wire.answer_late(behind=1)
    read_wait(m, ANSWER_LIMIT)
    assert [read(), other(), read()] == [data, value, data]
    assert wire.late_sent.is_set()
    assert wire.keys_since(since)[0] == row.BARRIER


@pytest.mark.parametrize("barrier", ["answered", "unanswered"])
def test_nothing_of_a_read_goes_out_once_its_master_is_no_longer_open(row, subject, env,
                                                                     barrier):
    """The answer of a read is lost; the next read sends its barrier, and
    right after that sending the master is no longer open (marked
    disconnected, as a disconnect that returned while the exchange waited
    leaves it): nothing more of that read goes out, the gate being asked
    before every sending. A barrier answered is followed by none of the
    read's own request (MasterNotConnectedException); a barrier unanswered
    is sent again by none of the families that repeat it (the read fails
    with MasterNotConnectedException), and a family that sends it once
    ends the read with its time-out."""
    # reads whose answers the family's barrier is sent for
    kind = "page addresses" if row.ANSWERS_NAME_INDEX else "indices"
    m, (read, other), (data, value), wire = lose_one_answer(row, subject, b"other value", kind)
    since = len(wire.asked)

    def no_longer_open():
        m._connected = False

    row.after_sending(env, subject, no_longer_open)
    if barrier == "unanswered":
        wire.ignore = 10 ** 6
        read_wait(m, GIVE_UP)
    else:
        read_wait(m, ANSWER_LIMIT)
    try:
        got = value_or_error(read)
    finally:
        m._connected = True
    assert wire.settle()
    keys = wire.keys_since(since)
    assert keys == [row.BARRIER], keys
    if barrier == "answered" or row.BARRIER_REPEATS:
        # the gate refused the sending that came next
        assert isinstance(got, MNCE), got
    else:
        # the barrier's one sending went unanswered
        assert isinstance(got, Exception), got


def note_reads(line, clock, monkeypatch):
    """The reads of the serial line ``line`` made by this thread, noted as
    they begin: the package's clock reading the read's wait counts from, the
    time-out it waits with, and (once it has ended) the octets it got. (On
    the line itself: the record of what a line owes belongs to that line.)"""
    reads, thread, read = [], threading.current_thread(), line.read

    def noted(size=1):
        if threading.current_thread() is not thread:
            return read(size)
        entry = [clock.begins(), line.timeout, None]
        reads.append(entry)
        got = read(size)
        entry[2] = got
        return got

    monkeypatch.setattr(line, "read", noted, raising=False)
    return reads


# The time-out of a line's read in the bound test: the barrier's answer
# comes half of it before the exchange's bound ends.
LINE_TIMEOUT = 1.0


A_DAY = 86_400.0


def test_an_answer_whose_bound_passes_between_its_reads_is_taken_whole(row, subject, monkeypatch):
    """The answer of a read comes whole, but the read's bound passes right
    after its first octets were read, one by one (the thread lost the
    processor that long, as on a loaded machine; the second read, since a
    TCP master's bound of the frames starts after the first chunk): the rest
    of the frame, there already, is read without a wait, and the read
    answers its value."""
    m, port = subject.master, subject.port
    if row.SERIAL_LINE:
        owner, name = m.handle, "read"   # on the line itself, as note_reads
    elif hasattr(m, "_tcpReadNoLock"):
        owner, name = m, "_tcpReadNoLock"
    else:
        pytest.skip("the family's answer comes whole in one read (a datagram, a message)")
    index, data = row.RW
    assert m.write(port, index, 0, data, None) == 0
    wire = row.wire(subject)
    assert wire.settle()
    since = len(wire.asked)
    assert m.read(port, index) == data
    asked = wire.keys_since(since)   # what a read asks of the master
    since = len(wire.asked)
    clock = PackageClock()
    clock.install(monkeypatch)
    thread, read, skipped = threading.current_thread(), getattr(owner, name), []

    def octets_one_by_one_then_the_processor_lost(size):
        if len(skipped) == 2 or threading.current_thread() is not thread:
            return read(size)
        got = read(1)
        if got:
            skipped.append(got)
            if len(skipped) == 2:
                clock.skip(A_DAY)   # past any read's bound
        return got

    monkeypatch.setattr(owner, name, octets_one_by_one_then_the_processor_lost, raising=False)
    assert m.read(port, index) == data
    assert len(skipped) == 2, "no read brought the answer's second octet"
    # with its own requests only: the frame was not cut short and asked again
    assert wire.keys_since(since) == asked


def test_the_reads_after_a_barrier_keep_the_exchanges_one_bound(row, subject, monkeypatch):
    """A read meets a lost answer and sends its barrier, which the master
    answers late in the exchange's bound; the read's own answer is lost: no
    read of the serial line waits past that one bound, and the line's
    time-out is the one it had again once the read has ended."""
    if not row.SERIAL_LINE:
        pytest.skip("a socket's reads keep the bound by their socket's time-out")
    m, (read, other), (data, value), wire = lose_one_answer(row, subject, b"other value")
    # on the line itself: new options would open the line anew, owing nothing
    m.handle.timeout = LINE_TIMEOUT
    bound = max(1, m._recvRetries) * LINE_TIMEOUT

    def answer_late_then_nothing(request):
        wire.ignore = 10 ** 6
        return [bound - LINE_TIMEOUT / 2]

    clock = PackageClock()
    clock.install(monkeypatch)
    reads = note_reads(m.handle, clock, monkeypatch)
    since = len(wire.asked)
    wire.before_next_answer = answer_late_then_nothing
    clock.mark()
    with pytest.raises(row.TIMED_OUT):
        read()
    assert wire.settle()
    wire.ignore = 0
    # the barrier was answered within the bound, and the read's own request
    # went out after it
    keys = wire.keys_since(since)
    assert keys[0] == row.BARRIER and row.BARRIER != keys[-1], keys
    assert_within(clock, reads, bound)
    assert m.handle.timeout == LINE_TIMEOUT


def assert_within(clock, reads, bound):
    """No read of ``reads`` (``note_reads``) waited past ``bound`` seconds
    from the start of the receive, on the package's clock."""
    start = clock.start(threading.current_thread())
    assert start is not None and reads
    late = [(at - start, timeout) for at, timeout, _ in reads
            if at + timeout > start + bound + 1e-9]
    assert not late, (bound, late)


def test_a_read_that_drops_a_frame_keeps_its_one_bound(row, subject, monkeypatch):
    """The answer of a read never comes; 0.4 of the read's bound into it
    the master sends a frame the read does not take (``row.stray``): the
    read fails with its time-out, and no read of the serial line waited
    past the one bound of the read, counted from its start (on
    the package's clock, and by the reads that brought nothing, each of
    which waited its whole time-out: together no longer than the bound);
    the line's time-out, shortened for the waits that had less left, is the
    one it had again. The next read answers its value."""
    if not row.SERIAL_LINE:
        pytest.skip("a socket's reads keep the bound by their socket's time-out")
    m, port, wire = subject.master, subject.port, row.wire(subject)
    index, data = row.RW
    assert m.write(port, index, 0, data, None) == 0
    # on the line itself: new options would open the line anew
    m.handle.timeout = LINE_TIMEOUT
    bound = max(1, m._recvRetries) * LINE_TIMEOUT
    stray = row.stray(wire)

    def copy_instead_of_the_answer(request):
        wire.once(wire.key(request), 0.4 * bound, stray)

    assert wire.settle()
    clock = PackageClock()
    clock.install(monkeypatch)
    reads = note_reads(m.handle, clock, monkeypatch)
    wire.on_next_request = copy_instead_of_the_answer
    clock.mark()
    with pytest.raises(row.TIMED_OUT):
        m.read(port, index)
    assert wire.settle()
    assert_within(clock, reads, bound)
    empty = [timeout for _, timeout, got in reads if got is not None and not got]
    assert sum(empty) <= bound + 1e-9, (bound, empty)
    assert m.handle.timeout == LINE_TIMEOUT
    assert m.read(port, index) == data


# The time-out of the socket in the put-back test.
SOCKET_TIMEOUT = 1.0


@pytest.mark.parametrize("delay", [1.5, 2.5], ids=["answered", "timed out"])
def test_a_socket_has_its_time_out_again_after_a_wait_it_shortened(row, subject, delay):
    """The master answers a read only once more than its socket's time-out
    has passed: the receive's next wait, less of its bound left than that
    time-out, shortens the socket's time-out for itself; it ends with the
    answer (delay 1.5 time-outs), or with its time-out at the end of the
    bound (2.5: the read sends again and takes that answer). The read
    answers its value, and the socket has the time-out it had again (a
    socket left shortened fails a later read that its master answers
    within the time-out)."""
    m, port = subject.master, subject.port
    sock = getattr(m.baseDrv, "_udp", None)
    if row.NO_LATE_ANSWER or row.SERIAL_LINE or hasattr(m, "tcpTimeout") or sock is None:
        pytest.skip("the family's reads wait on no UDP socket of their base driver")
    wire = row.wire(subject)
    index, data = row.RW
    assert m.write(port, index, 0, data, None) == 0
    read_wait(m, SOCKET_TIMEOUT)
    assert max(1, m.baseDrv._recvRetries) * SOCKET_TIMEOUT > 1.5 * SOCKET_TIMEOUT
    assert wire.settle()
    wire.next_answer_delay = delay * SOCKET_TIMEOUT
    assert m.read(port, index) == data
    assert sock.gettimeout() == SOCKET_TIMEOUT
