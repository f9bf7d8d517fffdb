"""The front end's logger, caught instead of printed.

``RecordingLogger`` is a real ``Logger`` whose ``log`` keeps each message
instead of writing it: the level methods (``debug``, ``error``, ...) run as
they do for the front end's logger, and the test reads what reached ``log``.
"""

from velmora.base import Brandolt

from fakes.journal import Journal

# The level and head that each level method of the Logger hands to ``log``.
_METHODS = {
    (0, "DEPRECATED: "): "deprecated",
    (1, "ERROR: "): "error",
    (2, "WARNING: "): "warning",
    (3, "INFO: "): "info",
    (4, "R/W: "): "rw",
    (5, "R/W Result: "): "rwr",
    (5, "R/W Value: "): "rwv",
    (6, "R/W Data: "): "rwd",
    (9, "DEBUG: "): "debug",
    (9, "DEBUG: calling "): "debugExecute",
    (10, "DEBUG: "): "debugPeriodic",
    (11, "DEBUG: "): "debugSendRecv",
}


class RecordingLogger(Brandolt.Logger):
    """A ``Logger`` that keeps every message handed to ``log``, whatever its
    level.

    - ``records``: ``(level, head, msg, args)`` of each message; ``lines()``
      gives ``head + msg % args`` of each.
    - ``calls``: ``(level method, msg % args)`` of each message (``"log"`` for
      a direct call of ``log``); the shared journal when one is passed as
      ``journal``, so that the lines fall in order among the calls of the
      other fakes.
    - ``fail``: an exception that every message raises instead of being kept
      (a logger that cannot write).
    """

    def __init__(self, logLevel=0, prefix="", journal=None, fail=None):
        super().__init__(logLevel, prefix)
        self.records = []
        self.calls = Journal() if journal is None else journal
        self.fail = fail

    def log(self, level, head, msg, *args):
        if self.fail is not None:
            raise self.fail
        self.records.append((level, head, msg, args))
        self.calls.append((_METHODS.get((level, head), "log"), msg % args))

    def lines(self):
        return [h + (m % a) for (_, h, m, a) in self.records]
