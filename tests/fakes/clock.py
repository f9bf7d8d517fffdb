"""The clock of a test: ``time.sleep`` and ``time.time`` stand-ins that
let no time pass but record what was asked.

``FakeClock.sleep(seconds)`` returns at once and moves the clock on by
``seconds``; ``time()`` and ``monotonic()`` answer the clock (it starts at
1000.0 unless ``start`` is given);
``advance(seconds)`` moves it on as a slow operation would. Each sleep is
kept in ``sleeps`` and, when the clock shares a journal, journalled as
``("sleep", seconds)`` among the calls of the other fakes.
"""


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
