"""The line of the waits for the toy link's lock, a lock of the host's own
(threading.Lock): a Ctrl-C ends a wait at once, a signal handler's request
does not stand behind its own thread's wait, and a forked child's line
begins empty."""

import os
import signal
import threading
import time
import warnings

import pytest

from fakes.threads import LineEntries, LinkTurns, held_by_another_thread, value_or_error
from peers.scripted import HANG_LIMIT, WAIT_LIMIT
from peers.toy_family import answer


def _ok(q):
    return [answer(q[1], q[2], b"ok")]


@pytest.fixture
def on_main_thread():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread only")


@pytest.fixture
def handler(on_main_thread):
    """Sets the handler of a signal for the test; the one before is put
    back after it."""
    kept = []

    def set_handler(signum, function):
        kept.append((signum, signal.signal(signum, function)))
    yield set_handler
    for signum, before in reversed(kept):
        signal.signal(signum, before)


def test_a_ctrl_c_that_finds_the_first_in_line_between_its_waits_ends_the_wait(
        link, master, monkeypatch, handler):
    """Another thread holds the link for good; the main thread's request
    waits for it first in line, and a Ctrl-C comes that does not interrupt
    that wait (it is handled by another thread, as one is that comes while
    the main thread waits for the interpreter lock between two of its
    waits). The request ends with KeyboardInterrupt at its next look, long
    before its bound (as long as a hang's), and leaves the line: the next
    request is answered once the link is free. Where nothing between two
    waits of the first in line asks for the signal, the request waits out
    its whole bound."""
    master.on(0x10, _ok)
    link._linkWait = HANG_LIMIT
    handler(signal.SIGINT, signal.default_int_handler)
    entries = LineEntries(monkeypatch)

    def interrupt():
        if entries.entered(1):
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)

    with held_by_another_thread(link._commThreadLock):
        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        start = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                link.request(1, 0x10)
            # the wait ended by the Ctrl-C, not by its bound (a signal still
            # pending then is raised as the request returns)
            assert time.monotonic() - start < HANG_LIMIT
        finally:
            interrupter.join(HANG_LIMIT)
    assert link.request(1, 0x10) == b"ok"


def test_a_signal_handlers_request_does_not_wait_behind_its_own_threads_wait(
        link, master, monkeypatch, handler):
    """Another thread holds the link; the main thread's request waits for it
    when a signal comes whose handler makes a request of its own, and the
    link comes free once that request waits too. The handler's request is
    answered, then the main thread's. A handler's request that stands in
    line behind its own thread's wait, which cannot move before the handler
    returns, waits out its whole bound and fails it."""
    master.on(0x10, _ok)
    link._linkWait = HANG_LIMIT
    entries = LineEntries(monkeypatch)
    handled = []
    handler(signal.SIGUSR1, lambda *_: handled.append(value_or_error(lambda: link.request(2, 0x10))))
    lock, held, free = link._commThreadLock, threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            free.wait(HANG_LIMIT)

    def interrupt():
        # the main thread's request in line, then the handler's
        if entries.entered(1):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
            entries.entered(2)
        free.set()

    holder, interrupter = threading.Thread(target=hold), threading.Thread(target=interrupt)
    holder.start()
    try:
        assert held.wait(HANG_LIMIT)
        interrupter.start()
        got = value_or_error(lambda: link.request(1, 0x10))
    finally:
        free.set()
        for t in (holder, interrupter):
            if t.ident is not None:
                t.join(HANG_LIMIT)
    assert (handled, got) == ([b"ok"], b"ok")


def test_a_forked_child_begins_with_an_empty_line(link, master, monkeypatch):
    """A request of this process waits in the line of the link (another
    thread holds it) when a child is forked. In the child, whose line keeps
    none of its parent's waiters (their threads do not exist there), a
    request of the forking thread is the first of the line: it waits for
    the lock itself (here until its bound: the link stays held), not for a
    turn that no thread of the child would hand on, which would hang it
    until the test fails. The request is made by the forking thread: a
    thread started in the child may get the thread id of a waiter of the
    parent."""
    master.on(0x10, _ok)
    link._linkWait = HANG_LIMIT
    turns = LinkTurns()
    turns.install(monkeypatch)

    def in_child():
        link._linkWait = 0.2
        since = turns.mark()
        value_or_error(lambda: link.request(1, 0x10))
        mine = [what for what, t, _ in turns.notes[since:] if t is threading.current_thread()]
        if "entered" not in mine:
            return 2
        return 3 if "turn" in mine else 0

    with held_by_another_thread(link._commThreadLock):
        since = turns.mark()
        waiter = threading.Thread(target=lambda: value_or_error(lambda: link.request(1, 0x10)))
        waiter.start()
        assert turns.entered(waiter, since)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = in_child()
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
    waiter.join(HANG_LIMIT)
    assert not waiter.is_alive()
    assert os.waitstatus_to_exitcode(status) == 0
