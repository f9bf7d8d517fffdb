"""What a fixture makes for a test, ended when the test is over.

A fixture that hands the test a maker writes its body as

    yield from until_test_end(make, close)

The test calls the maker as it would call ``make``; after the test each
object made is ended with ``close`` (or another ending), in the order made,
at the point where the fixture itself is torn down. ``yield from`` gives the
fixture the endings' answers, in the same order.
"""


def until_test_end(make, end):
    """A fixture's body: yields a maker that calls ``make`` and keeps what it
    answers; after the test, calls ``end`` on each of them in turn and
    returns what those calls answered."""
    made = []

    def maker(*args, **kwargs):
        made.append(make(*args, **kwargs))
        return made[-1]

    yield maker
    return [end(obj) for obj in made]


def close(obj):
    return obj.close()


def disconnect(master):
    """Disconnects a master driver that is still connected (forced)."""
    if master.connected():
        master.disconnect(force=True)


class Surroundings:
    """What a test sets up through several helpers: ``monkeypatch``; what is
    handed to ``closing`` is ended by ``end()``, the last made first."""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        self._endings = []

    def closing(self, obj, end=None):
        """Keeps ``obj`` to be ended by ``end`` (its class's ``close``
        unless given); answers ``obj``."""
        self._endings.append(lambda: (end or type(obj).close)(obj))
        return obj

    def end(self):
        """Runs every ending, the last first; the first failure is raised
        once all have run."""
        failure = None
        while self._endings:
            try:
                self._endings.pop()()
            except Exception as e:  # the others still run
                failure = failure or e
        if failure is not None:
            raise failure
