"""Set-up of the streaming tests: each test runs with a registry of its own,
a clock it sets, and must leave no thread of its own behind."""

import builtins
import datetime
import threading
import time

import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddBaseDriver

from fakes.clock import FakeClock
from fakes.master_driver import StreamMaster
from fakes.threads import started_since, still_running

# The wall-clock time of the tests that fix the clock: 2024-05-06 07:08:09.123456.
START = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)


@pytest.fixture(autouse=True)
def registry(driver_registry):
    return driver_registry


@pytest.fixture(autouse=True)
def no_stray_threads():
    """Fails a test that leaves a thread of its own running (a stream timer
    not stopped); the thread is stopped first so that it cannot disturb the
    next test."""
    before = set(threading.enumerate())
    yield
    stray = started_since(before)
    assert [t.name for t in still_running(stray, cancel=True)] == []
    assert [t.name for t in stray] == []


@pytest.fixture
def clock(monkeypatch):
    """The wall clock (time.time) of the test, standing at START until the
    test moves it (``advance``)."""
    c = FakeClock(start=START.timestamp())
    monkeypatch.setattr(time, "time", c.time)
    return c


@pytest.fixture
def waits(monkeypatch):
    """The waits of a stop on a clock of their own: time.monotonic, and
    time.sleep and the base driver's sleep, which return at once and move
    the clock on; ``sleeps`` keeps them."""
    c = FakeClock()
    monkeypatch.setattr(time, "monotonic", c.monotonic)
    monkeypatch.setattr(time, "sleep", c.sleep)
    monkeypatch.setattr(IoddBaseDriver, "sleep", staticmethod(c.sleep), raising=False)
    return c


@pytest.fixture
def no_frontend(monkeypatch):
    """No front end installed: no logger anywhere."""
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)


@pytest.fixture
def opened(monkeypatch):
    """The files opened through builtins.open during the test, in order."""
    files = []
    real_open = builtins.open

    def spy(*args, **kwargs):
        f = real_open(*args, **kwargs)
        files.append(f)
        return f

    monkeypatch.setattr(builtins, "open", spy)
    return files


@pytest.fixture
def master(frontend):
    """A streaming master whose timer never ticks by itself (a drain period
    of one minute): the tests read and tick by hand. Stopped at the end if a
    test left it streaming."""
    m = StreamMaster(pdInterval=60)
    yield m
    if isinstance(m._pdTimer, Brandolt.RepeatTimer):
        m.streamProcessDataStop()
