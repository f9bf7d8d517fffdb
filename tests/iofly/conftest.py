"""Set-up of the ioFly tests: the front end installed and a registry of the
test's own; ``master`` is the protocol core on the stand-in transport
(``fakes.iofly_stub``)."""

import pytest

from fakes.iofly_stub import StubIoFlyMaster


@pytest.fixture(autouse=True)
def setting(frontend, driver_registry):
    return frontend


@pytest.fixture
def master():
    return StubIoFlyMaster()
