"""Set-up of the master driver tests: each test runs with a driver registry
of its own in place of the process-wide one."""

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
