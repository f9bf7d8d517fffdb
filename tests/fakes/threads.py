"""Other threads of a test: the threads a test started and their end
(``started_since``, ``still_running``), threads run together, a lock held by another
thread, a lock that another thread holds for good (``NeverFree``, and
``never_free(driver)``, a driver's ``_threadLock`` replaced by one for a
block), a lock whose waits on one thread are watched (``WatchedLock``),
a lock that notes the deadline of every bounded wait for it
(``WaitsNoted``), and a master's lock that a stream tick asks for only
once a stop holds it (``TickWaitsAfterTheStop``)."""

import threading
import time
from contextlib import contextmanager

from peers.scripted import HANG_LIMIT, WAIT_LIMIT


def started_since(before):
    """The threads listed now (``threading.enumerate()``) that ``before`` (a
    set of threads) does not hold, this one and dummy threads left out. A
    dummy thread is the threading module's record of a thread it did not
    start that asked it for its thread (a library's own thread, pytest-xdist's
    I/O thread, where the collector may run any finalizer): it is no thread
    of the test, it is listed as running for good, and it cannot be joined."""
    return [t for t in threading.enumerate()
            if t not in before and t is not threading.current_thread()
            and not isinstance(t, threading._DummyThread)]


def still_running(threads, cancel=False):
    """Waits for each of ``threads`` to end, for at most HANG_LIMIT seconds in
    all (a loaded machine may hold a thread's end up for many seconds: only
    a thread that does not end runs it out), and answers those still
    running. With ``cancel``, a thread that has a ``cancel()`` (a timer) is
    cancelled first."""
    if cancel:
        for t in threads:
            if hasattr(t, "cancel"):
                t.cancel()
    deadline = time.monotonic() + HANG_LIMIT
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    return [t for t in threads if t.is_alive()]


def run_together(threads):
    """Starts every thread, then waits for them to end (``still_running``:
    those that do not end within HANG_LIMIT are answered)."""
    for t in threads:
        t.start()
    return still_running(threads)


@contextmanager
def held_by_another_thread(lock, timeout=HANG_LIMIT):
    """Within the block, another thread holds ``lock``; on leaving, it lets
    go of it and ends (each wait at most ``timeout`` seconds: only a hang
    runs it out)."""
    held, release = threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            release.wait(timeout)

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert held.wait(timeout)
        yield
    finally:
        release.set()
        holder.join(timeout)


class NeverFree:
    """A lock that another thread holds for good: every bounded attempt
    times out (its bound recorded in ``bounds``); an unbounded wait, which
    would never end, fails the test instead."""

    def __init__(self):
        self.bounds = []

    def acquire(self, blocking=True, timeout=-1):
        self.bounds.append(timeout)
        if timeout is None or timeout < 0:
            raise AssertionError("waited for the lock without a bound")
        return False

    def __enter__(self):
        raise AssertionError("waited for the lock without a bound")


@contextmanager
def never_free(driver):
    """Within the block, the ``_threadLock`` of ``driver`` is a ``NeverFree``
    (handed to the block, its bounds kept); on leaving, the driver's own
    lock is put back."""
    lock, driver._threadLock = driver._threadLock, NeverFree()
    try:
        yield driver._threadLock
    finally:
        driver._threadLock = lock


class StandInLock:
    """A lock of the threading module (``lock``) that a test's stand-in
    wraps: released and asked as the lock itself; the stand-ins below watch
    how it is acquired."""

    def __init__(self, lock):
        self.lock = lock

    def release(self):
        self.lock.release()

    def locked(self):
        return self.lock.locked()

    def __exit__(self, *exc):
        self.release()


class WatchedLock(StandInLock):
    """A lock (``lock``, a lock of the threading module) whose waits made on
    the thread ``ident`` (the main thread unless given) are watched: each
    bound such a wait asks for is kept in ``bounds`` (-1 for none), and
    ``waiting`` (an Event) is set as the first one begins. What the bounds
    add up to shows how long the code under test was prepared to wait in
    all, whatever the machine's load made the waits take. With ``stretch``
    (seconds), each watched wait lasts up to that long whatever bound it
    asks for: a wait that only an interruption may end (a Ctrl-C) ends by
    it, or outlasts the test."""

    def __init__(self, lock, ident=None, stretch=None):
        super().__init__(lock)
        self.ident = threading.main_thread().ident if ident is None else ident
        self.stretch = stretch
        self.bounds = []
        self.waiting = threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if threading.get_ident() == self.ident and blocking and timeout != 0:
            self.bounds.append(timeout)
            self.waiting.set()
            if self.stretch is not None:
                timeout = self.stretch
        return self.lock.acquire(blocking, timeout)

    def __enter__(self):
        self.acquire()
        return True


class WaitsNoted(StandInLock):
    """A lock that notes the deadline of every bounded wait for it (the
    monotonic clock's reading when the wait is asked, plus its time-out) in
    ``deadlines``, and is otherwise the lock it stands for."""

    def __init__(self, lock, deadlines):
        super().__init__(lock)
        self.deadlines = deadlines

    def acquire(self, blocking=True, timeout=-1):
        if blocking and timeout is not None and timeout >= 0:
            self.deadlines.append(time.monotonic() + timeout)
        return self.lock.acquire(blocking, timeout)

    def __enter__(self):
        self.lock.acquire()
        return self


class TickWaitsAfterTheStop(StandInLock):
    """A master's lock (``lock``) that, once ``armed`` is set, holds the
    first wait for it that a stream tick (a thread named "StreamTimer ...")
    makes until the main thread (the stop) has taken it: ``tick_waits`` is
    set as that wait begins, ``stop_has_it`` once the main thread holds the
    lock. The tick then asks for the lock the stop holds, the order in which
    the two wait for each other."""

    def __init__(self, lock):
        super().__init__(lock)
        self.armed, self.tick_waits, self.stop_has_it = (threading.Event() for _ in range(3))

    def acquire(self, blocking=True, timeout=-1):
        if self.armed.is_set() and threading.current_thread().name.startswith("StreamTimer"):
            self.tick_waits.set()
            self.stop_has_it.wait(WAIT_LIMIT)
        got = self.lock.acquire(blocking, timeout)
        if got and self.armed.is_set() and threading.current_thread() is threading.main_thread():
            self.stop_has_it.set()
        return got

    def __enter__(self):
        self.acquire()
        return True
