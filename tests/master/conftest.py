"""Set-up of the master driver tests: each test runs with a driver registry
of its own in place of the process-wide one, and leaves no event timer
thread behind; ``make_event_master`` makes the ``EventMaster``s of the event
tests."""

import threading

import pytest

from fakes.base_driver import FakeBaseDriver
from fakes.master_driver import EventMaster
from peers.scripted import HANG_LIMIT
from velmora.base import _KorvaneBase as K


@pytest.fixture(autouse=True)
def registry(driver_registry):
    """The registry every master driver of the test asks."""
    return driver_registry


@pytest.fixture
def asked(registry, monkeypatch):
    """The addresses the registry is asked about with ``checkMasterDriver``,
    in order."""
    addresses = []
    check = registry.checkMasterDriver

    def checkMasterDriver(address):
        addresses.append(address)
        return check(address)

    monkeypatch.setattr(registry, "checkMasterDriver", checkMasterDriver)
    return addresses


@pytest.fixture
def clock(monkeypatch, journal):
    """``time.sleep`` and ``time.time`` of the test: sleeps return at once and
    move the clock on; each is journalled as ``("sleep", seconds)``."""
    import time

    from fakes.clock import FakeClock

    c = FakeClock(journal)
    monkeypatch.setattr(time, "sleep", c.sleep)
    monkeypatch.setattr(time, "time", c.time)
    return c


@pytest.fixture
def event_base(registry):
    """``event_base()``: the base driver of an EventMaster made without one,
    a new ``FakeBaseDriver`` each time (a test module may override this)."""
    return lambda: FakeBaseDriver(registry)


@pytest.fixture
def make_event_master(event_base, journal, frontend):
    """Makes EventMasters (or masters of the subclass ``cls``) of four ports
    at 192.168.0.20 on the test's journal (not connected, unless a test
    connects them); their timers are stopped afterwards."""
    made = []

    def make(cls=EventMaster, **kwargs):
        kwargs.setdefault("baseDrv", event_base())
        kwargs.setdefault("address", "192.168.0.20")
        m = cls(journal=journal, **kwargs)
        made.append(m)
        return m

    yield make
    for m in made:
        with m._threadLock:
            K.IoddMasterDriver._stopEventTimer(m)


@pytest.fixture(autouse=True)
def no_event_timer_left():
    """After the test (and the fixtures that stop its timers), every event
    timer thread has ended."""
    yield

    def left():
        return [t for t in threading.enumerate() if t.name.startswith("EventTimer (")]
    for t in left():
        t.join(HANG_LIMIT)
    assert left() == []
