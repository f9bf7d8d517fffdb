"""Other threads of a test: the threads a test started and their end
(``started_since``, ``still_running``), threads run together, a lock held by another
thread, a lock that another thread holds for good (``NeverFree``, and
``never_free(driver)``, a driver's ``_threadLock`` replaced by one for a
block), a lock whose waits on one thread are watched (``WatchedLock``),
a lock that notes the deadline of every bounded wait for it
(``WaitsNoted``), a master's lock that a stream tick asks for only
once a stop holds it (``TickWaitsAfterTheStop``), and the turns of the
threads that wait for the locks of a master's link (``LinkTurns``), and the
entries of waits into the line of a lock, counted without Python code in
the waiting thread (``LineEntries``)."""

import _thread
import collections
import contextlib
import signal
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
def held_by_another_thread(lock, timeout=HANG_LIMIT, release=None):
    """Within the block, another thread holds ``lock`` (a list of locks: each,
    taken in its order); on leaving, it lets go of it and ends (each wait at
    most ``timeout`` seconds: only a hang runs it out). ``release`` (an
    event) lets go of it earlier, once set."""
    held, release = threading.Event(), release or threading.Event()
    locks = list(lock) if isinstance(lock, (list, tuple)) else [lock]

    def hold():
        with contextlib.ExitStack() as holding:
            for each in locks:
                holding.enter_context(each)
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


def ctrl_c_or_free(ready, to, heard, free, late):
    """What a thread of its own does for a test of a Ctrl-C that a wait must
    hear: once ``ready()`` answers true, a SIGINT to the thread ``to`` (an
    ident; None: this thread, as a Ctrl-C another thread of the process
    takes). Where ``heard`` is not set within HANG_LIMIT, the wait did not
    hear it: ``late`` gets True, and ``free`` is set (what the test holds
    lets go, so that the wait ends)."""
    if not ready():
        return
    signal.pthread_kill(threading.get_ident() if to is None else to, signal.SIGINT)
    if not heard.wait(HANG_LIMIT):
        late.append(True)
        free.set()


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


class LinkTurns:
    """The waits for the locks of a master's link and the order in which the
    waiters got them. ``watch(lock)`` answers a stand-in of ``lock`` (a lock
    of the threading module) that notes, per thread, each ask for it and
    whether it came; ``install(monkeypatch)`` has the package's turns (the
    lock each waiter that stands in line waits on, made by
    ``_thread.allocate_lock``) noted too, a wait for one's turn as the start
    of that thread's wait. A take that does not stand in line (a ``with``,
    a first attempt that does not wait) is noted as direct, and leaves its
    wait out of the order. ``deadlines(thread)`` answers when each wait of
    a thread for them was to end at the latest.

    With ``clock`` (a ``fakes.clock.PackageClock``), a deadline counts from
    the package's own reading of its clock (``clock.begins()``), not from
    a reading of the clock taken as the wait is noted.

    ``waits(thread, since)``: whether ``thread`` has begun a wait since the
    note numbered ``since`` (``mark()`` numbers the next), waiting for that
    at most ``limit`` seconds; ``served(lock)``: the waits for the stand-in
    of ``lock`` that got it, as (thread's name, start, end) in the order they
    got it; ``out_of_turn(lock)``: those among them that got it before waits
    that had begun before theirs, with the names of those overtaken."""

    def __init__(self, clock=None):
        self.notes = []          # (what, thread, lock)
        self._deadlines = []     # (thread, deadline)
        self._noted = threading.Condition()
        self._standins = {}
        self._clock = clock

    def _note(self, what, lock=None, timeout=None):
        begun = None
        if timeout is not None:
            begun = self._clock.begins() if self._clock is not None else time.monotonic()
        with self._noted:
            self.notes.append((what, threading.current_thread(), lock))
            if timeout is not None:
                self._deadlines.append((threading.current_thread(), begun + timeout
                                        if timeout >= 0 else float("inf"), timeout != 0))
            self._noted.notify_all()

    def deadlines(self, thread, waited=False):
        """The deadline of each wait ``thread`` began for a watched lock or
        for its turn (the monotonic clock's reading then, or the package's
        own with a ``clock``, plus the wait's time-out; infinity for a wait
        without one); with ``waited``, each as a pair with whether the wait
        could wait at all (a time-out that is not 0)."""
        with self._noted:
            return [(d, w) if waited else d for t, d, w in self._deadlines if t is thread]

    def mark(self):
        with self._noted:
            return len(self.notes)

    def waits(self, thread, since, limit=HANG_LIMIT):
        def begun():
            return any(t is thread and what in ("turn", "asked")
                       for what, t, _ in self.notes[since:])
        with self._noted:
            return self._noted.wait_for(begun, limit)

    def entered(self, thread, since, limit=HANG_LIMIT):
        """Whether ``thread`` has entered a line (its ticket made, with
        ``install``) since the note numbered ``since``, waiting for that at
        most ``limit`` seconds: a wait in line begins with its entry, the
        first of a line's too, which waits for the lock without a turn."""
        def begun():
            return any(t is thread and what == "entered" for what, t, _ in self.notes[since:])
        with self._noted:
            return self._noted.wait_for(begun, limit)

    def watch(self, lock):
        turns = self

        class Watched(StandInLock):
            def acquire(self, blocking=True, timeout=-1):
                turns._note("asked" if blocking else "direct", self,
                            timeout if blocking else None)
                got = self.lock.acquire(blocking, timeout)
                turns._note("got" if got else "missed", self)
                return got

            def __enter__(self):
                turns._note("direct", self)
                self.acquire()
                return True

        watched = Watched(lock)
        self._standins[id(lock)] = watched
        return watched

    def install(self, monkeypatch):
        import _thread

        make, turns = _thread.allocate_lock, self

        class Ticket:
            def __init__(self):
                self.lock = make()

            def acquire(self, blocking=True, timeout=-1):
                if blocking and timeout is not None and timeout >= 0:
                    turns._note("turn", timeout=timeout)
                    got = self.lock.acquire(blocking, timeout)
                    turns._note("turn came" if got else "turn missed")
                    return got
                got = self.lock.acquire(blocking, timeout)
                if blocking:
                    # the ticket held as its waiter enters the line, last
                    # before the entry
                    turns._note("entered")
                return got

            def release(self):
                self.lock.release()

            def locked(self):
                return self.lock.locked()

            def __enter__(self):
                return self.lock.__enter__()

            def __exit__(self, *exc):
                return self.lock.__exit__(*exc)

        monkeypatch.setattr(_thread, "allocate_lock", Ticket)

    def served(self, lock):
        standin = self._standins[id(lock)]
        started, direct, given_up, got = {}, set(), {}, []
        with self._noted:
            notes = list(self.notes)
        # A thread waits for one lock at a time: its wait begins with its
        # first wait for its turn, or with its ask, and ends when it gets the
        # lock or not (whichever of the watched locks that is). A wait made
        # in slices (one that heeds a stop) waits for its turn again, or asks
        # again, after each slice that missed: the same wait, begun at its
        # first, for as long as it does not enter the line anew (a new entry
        # stands at the line's end).
        for i, (what, thread, on) in enumerate(notes):
            if what == "entered":
                given_up.pop(thread, None)
            elif what == "turn":
                start = given_up.pop(thread, None)
                started.setdefault(thread, i if start is None else start)
            elif what in ("turn missed", "missed"):
                # gave up, unless its turn came as it did (then it asks once),
                # or it asks again after a slice
                given_up[thread] = started.pop(thread, i)
            elif what == "direct":
                direct.add(thread)
            elif what == "asked":
                start = given_up.pop(thread, None)
                started.setdefault(thread, i if start is None else start)
            elif what == "got":
                start = started.pop(thread, None)
                given_up.pop(thread, None)
                if on is standin and thread not in direct:
                    got.append((thread.name, start, i))
                # a direct take goes on after an attempt that does not wait
                direct.discard(thread)
        return got

    def out_of_turn(self, lock):
        served = self.served(lock)
        return [(who, [w for w, s, _ in served[k + 1:] if s < start])
                for k, (who, start, _) in enumerate(served)
                if any(s < start for _, s, _ in served[k + 1:])]


class LineEntries:
    """The entries of the package's waits into the line of a lock, counted.
    The line's tickets (made by ``_thread.allocate_lock``, which the package
    looks up at each entry) are handed out from a pool of the host's own
    locks by a function written in C (the pool's ``popleft``): a thread that
    enters the line runs no Python code there, so a signal that comes
    meanwhile is handled only where the package asks for it.
    ``entered(count)``: whether ``count`` entries were made since the
    install, waiting for that at most ``limit`` seconds."""

    def __init__(self, monkeypatch, size=64):
        self.size = size
        self.pool = collections.deque(_thread.allocate_lock() for _ in range(size))
        monkeypatch.setattr(_thread, "allocate_lock", self.pool.popleft)

    def entered(self, count, limit=HANG_LIMIT):
        deadline = time.monotonic() + limit
        while self.size - len(self.pool) < count:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.001)
        return True


def value_or_error(call):
    """What ``call()`` came to: its value, or the exception it raised (an
    Exception), so that a thread hands either back to the test."""
    try:
        return call()
    except Exception as e:
        return e
