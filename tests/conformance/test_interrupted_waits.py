"""A Ctrl-C that comes while a read waits for its master, for every row of
the table whose master a read waits for: the read ends within one wait, as
KeyboardInterrupt, with nothing of it sent again and nothing logged as a
failure, and the link answers the next read.

The fake master makes the Ctrl-C pending from its own thread
(``_thread.interrupt_main()``, as IDEs and debuggers do; a SIGINT that
another thread takes does the same): no wait of the main thread is
interrupted by it, so only the package's own asking for pending signals lets
it out of a wait of C++ code. The interpreter asks at every call of Python
code, so nothing the read calls while it waits is Python code of the test's
(``fakes.links.no_python_in_waits``), and each read is called from C code
(``itertools.starmap``) that keeps its value even where the Ctrl-C comes out
right after it. (A serial line's reads are Python code of the serial
package: its rows pass these tests by themselves.)"""

import _thread
import asyncio
import inspect
import itertools
import signal
import threading

import pytest

from conformance.table import rows
from fakes.links import no_python_in_waits, read_wait
from fakes.threads import ctrl_c_or_free, held_by_another_thread
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT, WAIT_LIMIT

# The read's wait that the Ctrl-C comes in, long enough for the fake's thread
# to make it pending meanwhile: it is not cut short by it.
WAIT = 2.0
# How long after the frame the read drops its fake sends the answer: time for
# the read to take that frame alone and go on to its next wait.
ANSWER_AFTER = 2.0


@pytest.fixture
def waiting_read(row, subject, frontend, monkeypatch):
    """The subject with no Python code of the test's in its waits
    (``no_python_in_waits``: its logger prints warnings and errors) and the
    row's fake master answering; skipped for a row whose reads wait for no
    master."""
    if row.NO_LATE_ANSWER:
        pytest.skip(row.NO_LATE_ANSWER)
    no_python_in_waits(monkeypatch, frontend)
    wire = row.wire(subject)
    index, data = row.RW
    read_wait(subject.master, ANSWER_LIMIT)
    assert subject.master.write(subject.port, index, 0, data, None) == 0
    assert wire.settle()
    return subject


def interrupted_at_the_next_request(wire):
    """The fake master makes a Ctrl-C pending in the main thread as the next
    request reaches it (before it answers it, or not); answers an event set
    once it has."""
    made = threading.Event()

    def interrupt(request):
        _thread.interrupt_main()
        made.set()

    wire.on_next_request = interrupt
    return made


def outcome(made, read, *args):
    """``read(*args)``, called from C code: (what it returned, in a list
    that is empty where it returned nothing, the exception it raised or
    None, a KeyboardInterrupt that came out only once it had ended or
    None). The Ctrl-C the fake made pending (``made`` set once it has) comes
    out here whatever the read did."""
    returned, raised, late = [], None, None
    try:
        try:
            returned.extend(itertools.starmap(read, [args]))
        except BaseException as e:  # what the read raised, named by the tests
            raised = e
        # a Ctrl-C still pending comes out at this call of Python code
        assert made.wait(HANG_LIMIT)
    except KeyboardInterrupt as e:
        late = e
    return returned, raised, late


def read_interrupted(wire, master, port, index, capfd):
    """A read of ``index`` as the fake master makes a Ctrl-C pending when
    its request reaches it: the read raised KeyboardInterrupt itself, its
    request went out once, and no line the front end's logger printed names
    the Ctrl-C."""
    since = len(wire.asked)
    made = interrupted_at_the_next_request(wire)
    returned, raised, late = outcome(made, master.read, port, index)
    assert late is None and not returned, (returned, raised, late)
    assert isinstance(raised, KeyboardInterrupt), raised
    assert wire.settle()
    assert len(wire.asked) - since == 1, wire.keys_since(since)
    named = [line for line in capfd.readouterr().out.splitlines() if "KeyboardInterrupt" in line]
    assert not named, named


def test_a_ctrl_c_during_a_wait_ends_the_read_when_that_wait_ends(row, waiting_read, capfd):
    """The fake master makes a Ctrl-C pending as the read's request reaches
    it and never answers: the read raises KeyboardInterrupt once the wait
    under way ends (its time-out), not its time-out error after its repeats
    and further waits; its request went out once. The next read answers its
    own value."""
    m, port, wire = waiting_read.master, waiting_read.port, row.wire(waiting_read)
    index, data = row.RW
    read_wait(m, WAIT)
    wire.ignore = 10 ** 6
    read_interrupted(wire, m, port, index, capfd)
    wire.ignore = 0
    read_wait(m, ANSWER_LIMIT)
    assert m.read(port, index) == data


def test_a_ctrl_c_ends_the_read_before_the_wait_after_a_frame_it_drops(row, waiting_read,
                                                                     capfd):
    """The fake master makes a Ctrl-C pending as the read's request reaches
    it, sends a frame the read does not take (``row.stray``) and the read's
    answer only a while later: the read raises
    KeyboardInterrupt as it goes back to wait, and never takes that answer.
    Its request went out once; the next read answers its own value."""
    if row.STRAY is None:
        pytest.skip("the caller's thread waits for no frame of the master")
    m, port, wire = waiting_read.master, waiting_read.port, row.wire(waiting_read)
    index, data = row.RW
    read_wait(m, WAIT_LIMIT)
    stray = row.stray(wire)
    wire.before_next_answer = lambda request: [stray, ANSWER_AFTER]
    read_interrupted(wire, m, port, index, capfd)
    read_wait(m, ANSWER_LIMIT)
    assert m.read(port, index) == data


@pytest.mark.parametrize("row", [r for r in rows() if r.ON_LOOP], ids=repr, indirect=True)
def test_a_ctrl_c_as_a_read_is_handed_to_the_loop_leaves_the_master_usable(row, waiting_read,
                                                                          monkeypatch):
    """A Ctrl-C comes while a read is handed to the shared loop (asyncio's
    run_coroutine_threadsafe, Python code), once the loop has begun the
    read's exchange: the read raises KeyboardInterrupt, the exchange runs on
    to its own end on the loop, and the next read answers its value."""
    m, port, wire = waiting_read.master, waiting_read.port, row.wire(waiting_read)
    index, data = row.RW
    read_wait(m, WAIT)
    begun = threading.Event()
    wire.on_next_request = lambda request: begun.set()
    wire.ignore = 1
    hand_over = asyncio.run_coroutine_threadsafe

    def handed_over_then_interrupted(coro, loop):
        hand_over(coro, loop)
        assert begun.wait(HANG_LIMIT)
        raise KeyboardInterrupt

    monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", handed_over_then_interrupted)
    with pytest.raises(KeyboardInterrupt):
        m.read(port, index)
    monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", hand_over)
    read_wait(m, ANSWER_LIMIT)
    assert m.read(port, index) == data


@pytest.mark.parametrize("row", [r for r in rows() if r.EXCHANGE_HOLDS_MASTER_LOCK], ids=repr,
                         indirect=True)
def test_a_ctrl_c_another_thread_takes_ends_a_disconnects_wait_for_the_masters_lock(row,
                                                                                 subject):
    """Another thread holds the master's own lock; the main thread's
    disconnect waits for it when a Ctrl-C comes that another thread of the
    process takes (a terminal's Ctrl-C goes to any thread that does not
    block it): no wait of the main thread is interrupted by it. The
    disconnect ends with KeyboardInterrupt all the same, heard inside it
    while the lock is still held, not once its wait has run out; the master
    stays connected."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("a Ctrl-C is handled in the main thread only")
    m = subject.master
    # the wait would run far longer than a loaded machine may take
    m._disconnectLockTimeout = 10 * HANG_LIMIT
    calling, heard, free = threading.Event(), threading.Event(), threading.Event()
    late, where = [], []
    line = [None]

    def handler(signum, frame):
        where.append((frame.f_code, frame.f_lineno))
        raise KeyboardInterrupt

    before = signal.signal(signal.SIGINT, handler)
    try:
        with held_by_another_thread(m._threadLock, 10 * HANG_LIMIT, release=free):
            # not heard in the wait: the lock comes free
            interrupter = threading.Thread(target=ctrl_c_or_free, args=(
                lambda: calling.wait(HANG_LIMIT), None, heard, free, late))
            interrupter.start()
            with pytest.raises(KeyboardInterrupt):
                calling.set()
                line[0] = inspect.currentframe().f_lineno + 1
                m.disconnect()
            heard.set()
            interrupter.join(HANG_LIMIT)
    finally:
        signal.signal(signal.SIGINT, before)
    assert not late, "the Ctrl-C was heard only once the master's lock came free"
    # handled while the disconnect ran (in its own code, no Python of its)
    this = inspect.currentframe().f_code
    assert where == [(this, line[0])], (where, line[0])
    assert m.connected()
