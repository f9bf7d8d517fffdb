"""The record of calls that every fake keeps.

Each fake appends one tuple per call it receives, ``(what, *details)``, to its
``calls``: a ``Journal`` of its own, or one shared with other fakes when it is
made with ``journal=``, so that a test can check the order of calls across
objects (a removal that disconnects the devices, then their master, then
closes the base driver, with the logger's lines in between).
"""


class Journal(list):
    """Ordered record of calls: tuples ``(what, *details)``."""

    def of(self, what):
        """The entries of one kind of call, in order."""
        return [entry for entry in self if entry[0] == what]


class Recorder:
    """Keeps the calls an object receives in ``calls``: its own journal, or
    the shared one passed as ``journal``."""

    def __init__(self, journal=None):
        self.calls = Journal() if journal is None else journal

    def _log(self, *call):
        self.calls.append(call)
