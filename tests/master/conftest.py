"""Set-up of the master driver tests: each test runs with a driver registry
of its own in place of the process-wide one, and leaves no event timer
thread behind."""

import threading

import pytest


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


@pytest.fixture(autouse=True)
def no_event_timer_left():
    """After the test (and the fixtures that stop its timers), every event
    timer thread has ended."""
    yield

    def left():
        return [t for t in threading.enumerate() if t.name.startswith("EventTimer (")]
    for t in left():
        t.join(2.0)
    assert left() == []
