"""Shared pytest set-up: the fixtures several test files use. The stand-ins
themselves live in tests/fakes, imported as the package ``fakes``."""

import os
import threading

import pytest

from fakes.frontend import FakeMain
from fakes.journal import Journal
from fakes.logger import RecordingLogger
from velmora.base import Brandolt


@pytest.fixture
def journal():
    """A journal for the fakes of one test to share."""
    return Journal()


@pytest.fixture
def logger():
    """A recording logger at level 0."""
    return RecordingLogger(0)


@pytest.fixture
def frontend(monkeypatch, journal):
    """The front end's main object, installed as the one every driver logs
    through; its recording logger also writes each line into ``journal``."""
    main = FakeMain(RecordingLogger(0, journal=journal))
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", main)
    return main


@pytest.fixture
def driver_registry(monkeypatch):
    """A fresh registry in place of the process's one
    (``IoddBaseDriver.commonDrivers``) for one test, with the master-address
    registry emptied."""
    from velmora.base._KorvaneBase import IoddBaseDriver

    registry = Brandolt.CommonDriverManager()
    monkeypatch.setattr(IoddBaseDriver, "commonDrivers", registry)
    monkeypatch.setattr(IoddBaseDriver, "_masterIps", {})
    return registry


@pytest.fixture(params=["numpy", "no numpy"])
def numpy_state(request, monkeypatch):
    """Runs a test with numpy available and with the module's np hidden."""
    if request.param == "no numpy":
        monkeypatch.setattr(Brandolt, "np", None)
    return request.param


@pytest.fixture
def stats(monkeypatch):
    """The global statistics, as the vendor module's set-up makes them."""
    from fakes.base_driver import DRIVERS
    from velmora.base._KorvaneBase import IoddBaseDriver

    s = Brandolt.Statistics(DRIVERS)
    monkeypatch.setattr(IoddBaseDriver, "globalStat", s)
    return s


@pytest.fixture
def no_leaks():
    """Fails a test that leaves a thread alive or a file descriptor open."""
    threads = set(threading.enumerate())
    fds = set(os.listdir("/proc/self/fd"))
    yield
    stray = [t.name for t in threading.enumerate() if t not in threads and t.is_alive()]
    opened = set(os.listdir("/proc/self/fd")) - fds
    assert (stray, opened) == ([], set())
