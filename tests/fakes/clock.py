"""The clock of a test: ``time.sleep`` and ``time.time`` stand-ins that
let no time pass but record what was asked.

``FakeClock.sleep(seconds)`` returns at once and moves the clock on by
``seconds``; ``time()`` and ``monotonic()`` answer the clock (it starts at
1000.0 unless ``start`` is given);
``advance(seconds)`` moves it on as a slow operation would. Each sleep is
kept in ``sleeps`` and, when the clock shares a journal, journalled as
``("sleep", seconds)`` among the calls of the other fakes.

``QuickTime`` stands in for the ``time`` module of the code under test:
its sleeps return at once (kept in ``sleeps``), ``localtime()`` answers
``local`` when that is set; while ``step`` is set, ``monotonic()`` answers a
clock that moves on ``step`` seconds at every reading (from the real one at
the first); everything else is the real module's.

``HeldSleeps.sleep`` holds whoever sleeps until ``release()`` (at most
``limit`` seconds), keeping the seconds asked in ``sleeps``; ``sleeper()``
waits for the next thread to go to sleep and answers it, so that a test
acts while that thread's pause lasts, whatever the machine's load.

``ShortJoins`` stands in for the ``threading`` module of the code under
test: its threads wait at most ``cap`` seconds in ``join``, whatever
time-out they are given, and the time-outs asked are kept.

``PackageClock`` stands in for the ``time`` module of the package's modules
(``install(monkeypatch)``), the real module in all but that it notes each
reading of ``monotonic()`` per thread, so that a test judges the package's
waits by the package's own clock, not by a reading of its own taken a
little later: ``begins()``, called as a wait of this thread begins (the
wait's time-out handed to it), answers the reading it counts from, so that
the reading plus the time-out is never later than the deadline the package
meant; after ``mark()``, ``start(thread)`` answers the last reading
``thread`` made before its first wait, which is never earlier than the
start of a bound its waits keep (the package reads that start before the
first wait the bound limits). ``skip(seconds)`` moves its clock on at
once, as a thread that lost the processor that long would find it.
"""

import queue
import threading
import time as _time

from peers.scripted import HANG_LIMIT


class FakeClock:
    def __init__(self, journal=None, start=1000.0):
        self.now = start
        self.sleeps = []
        self.journal = journal

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.journal is not None:
            self.journal.append(("sleep", seconds))
        self.now += seconds

    def time(self):
        return self.now

    def monotonic(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


class QuickTime:
    def __init__(self, local=None):
        self.sleeps = []
        self.local = local
        self.step = None
        self._reading = None

    def sleep(self, seconds):
        self.sleeps.append(seconds)

    def monotonic(self):
        if self.step is None:
            return _time.monotonic()
        if self._reading is None:
            self._reading = _time.monotonic()
        else:
            self._reading += self.step
        return self._reading

    def localtime(self, *args):
        return self.local if self.local is not None else _time.localtime(*args)

    def __getattr__(self, name):
        return getattr(_time, name)


def quick_driver_time(monkeypatch):
    """The ``time`` of the driver modules (``_KorvaneBase``, ``_Korvane``) a
    ``QuickTime`` for the rest of the test: their pauses pass at once.
    Answers it."""
    from velmora.base import _Korvane, _KorvaneBase

    quick = QuickTime()
    monkeypatch.setattr(_KorvaneBase, "time", quick)
    monkeypatch.setattr(_Korvane, "time", quick)
    return quick


class HeldSleeps:
    def __init__(self, limit=HANG_LIMIT):
        self.sleeps = []
        self._limit = limit
        self._go = threading.Event()
        self._arrivals = queue.Queue()

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self._arrivals.put(threading.current_thread())
        self._go.wait(self._limit)

    def sleeper(self, timeout=HANG_LIMIT):
        return self._arrivals.get(timeout=timeout)

    def release(self):
        self._go.set()


class ShortJoins:
    """The ``threading`` module with short waits for threads: every name is
    the module's, except ``Thread``, whose ``join(timeout)`` keeps
    ``timeout`` in ``asked`` and waits at most ``cap`` seconds. Bind it in
    place of a module's ``threading`` (``monkeypatch.setattr(module,
    "threading", ShortJoins())``)."""

    def __init__(self, cap=0.2):
        self.cap = cap
        self.asked = []
        joins = self

        class Thread(threading.Thread):
            def join(self, timeout=None):
                joins.asked.append(timeout)
                super().join(joins.cap if timeout is None else min(timeout, joins.cap))

        self.Thread = Thread

    def __getattr__(self, name):
        return getattr(threading, name)


class PackageClock:
    """The ``time`` of the package's modules with its monotonic readings
    noted per thread (see the module text)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._skipped = 0.0
        self._since_wait = {}  # thread: its first reading since its last wait began
        self._last = {}        # thread: its last reading
        self._start = {}       # thread: its last reading before its first wait since mark()

    def install(self, monkeypatch):
        """Stands in for the ``time`` of each of the four modules for the
        rest of the test."""
        from velmora.base import Brandolt, _Korvane, _KorvaneBase, _Pellune

        for module in (Brandolt, _KorvaneBase, _Pellune, _Korvane):
            if hasattr(module, "time"):
                monkeypatch.setattr(module, "time", self)

    def monotonic(self):
        now = _time.monotonic() + self._skipped
        thread = threading.current_thread()
        with self._lock:
            self._since_wait.setdefault(thread, now)
            self._last[thread] = now
        return now

    def mark(self):
        with self._lock:
            self._start.clear()

    def skip(self, seconds):
        with self._lock:
            self._skipped += seconds

    def start(self, thread):
        with self._lock:
            return self._start.get(thread)

    def begins(self):
        """The reading a wait of this thread that begins now counts from:
        the first reading the thread made since its last wait began (the
        package works a wait's time-out out from a reading made after its
        last wait, so this one is never later than that), else its last
        reading, else (it read none) the clock now."""
        thread = threading.current_thread()
        with self._lock:
            last = self._last.get(thread)
            self._start.setdefault(thread, last)
            at = self._since_wait.pop(thread, None)
            if at is None:
                at = last
        return _time.monotonic() + self._skipped if at is None else at

    def __getattr__(self, name):
        return getattr(_time, name)
