"""Set-up of the ioFly tests: the front end installed, a registry and global
statistics of the test's own; ``master`` is the protocol core on the stand-in transport
(``fakes.iofly_stub``)."""

import pytest

from fakes.base_driver import DRIVERS
from fakes.iofly_stub import IoFlyBase, StubIoFlyMaster
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB


@pytest.fixture(autouse=True)
def setting(frontend, driver_registry, monkeypatch):
    """The front end, a registry of the test's own and statistics over the
    ioFly stand-in's family."""
    stats = Brandolt.Statistics([IoFlyBase] + DRIVERS)
    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat", stats)
    return stats


@pytest.fixture
def master():
    return StubIoFlyMaster()
