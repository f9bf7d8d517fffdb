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
