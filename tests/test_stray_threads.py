"""The check for threads a test leaves running (``fakes.threads``:
``started_since``, ``still_running``; the fixtures ``no_leaks`` and the
simulator's and streaming tests' ``no_stray_threads`` make it): each thread
the test started is waited for as long as only a hang takes, one that does
not end is reported, and a dummy thread (the threading module's record of a
thread it did not start) is none of the test's."""

import _thread
import threading

import pytest

from fakes import threads
from fakes.threads import started_since, still_running
from peers.scripted import HANG_LIMIT


@pytest.mark.usefixtures("no_leaks")
def test_a_dummy_thread_made_during_a_test_is_none_of_its_threads():
    """A thread the threading module did not start asks it for its thread
    (as asyncio's log of a task that the collector destroyed did in
    pytest-xdist's I/O thread): the module lists a dummy thread for it, as
    running, while the thread runs (and up to Python 3.12 for good). The
    check of the test's threads (``no_leaks``) does not join it: a join
    fails with "cannot join a dummy thread"."""
    before = set(threading.enumerate())
    asked, release = threading.Event(), threading.Event()

    def foreign():
        threading.current_thread()
        asked.set()
        release.wait(HANG_LIMIT)

    _thread.start_new_thread(foreign, ())
    try:
        assert asked.wait(HANG_LIMIT)
        made = [t for t in threading.enumerate() if t not in before]
        assert [type(t) for t in made] == [threading._DummyThread]
        assert started_since(before) == []
    finally:
        release.set()


def test_a_thread_of_the_test_that_does_not_end_is_reported(monkeypatch):
    # the wait shortened: the thread ends only once the test lets it
    monkeypatch.setattr(threads, "HANG_LIMIT", 0.1)
    before = set(threading.enumerate())
    release = threading.Event()
    left = threading.Thread(target=release.wait, args=(HANG_LIMIT,), name="left running")
    left.start()
    try:
        assert still_running(started_since(before)) == [left]
    finally:
        release.set()
    assert still_running(started_since(before)) == []


def test_a_timer_is_cancelled_before_it_is_waited_for():
    before = set(threading.enumerate())
    timer = threading.Timer(HANG_LIMIT, print)
    timer.start()
    assert started_since(before) == [timer]
    assert still_running([timer], cancel=True) == [] and not timer.is_alive()
