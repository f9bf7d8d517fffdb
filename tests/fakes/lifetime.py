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
