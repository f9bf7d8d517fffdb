"""Set-up of the Balluff master tests: the TMG-IP base driver and the fake
TMG master at A (conftest one level up) as a Balluff master (vendor ID 888),
and its web server (``BalluffWeb``) reached at A through the base driver's
HTTP pool."""

import pytest

from fakes.lifetime import close, disconnect, until_test_end
from fakes.network import route_http
from peers.balluff_web import BalluffWeb
from velmora.base._Korvane import BalluffMasterDriver

A = "127.0.0.2"
NO_EVENTS = {"eventCheckPeriod": 0}
# A Balluff master the driver knows by its device ID.
BALLUFF, DEVICE = 888, 5329730
KNOWN_NAME = "BNI PNT-508-105-Z015"


@pytest.fixture
def base(make_base):
    # The HTTP pool and the web server's handler threads end on their own
    # time, so the leak check of the TMG tests does not apply here.
    return make_base()


@pytest.fixture
def web(monkeypatch):
    """``web(mode, webVersion)``: the web server of the master at A, of page
    generation mode; closed after the test."""
    def make(mode=2016, webVersion="2.1.7"):
        site = BalluffWeb(mode, webVersion)
        route_http(monkeypatch, {A: site})
        return site

    yield from until_test_end(make, close)


@pytest.fixture
def connect(base, model, web, driver_registry):
    """``connect(mode, webVersion, ports)``: a connected Balluff master
    driver at A (its TMG side a fake TMG master with vendor ID 888 and ports
    ports in OPERATE), its fake TMG master as ``.fake`` and its web server as
    ``.web``; disconnected after the test."""
    def make(mode=2016, webVersion="2.1.7", ports=2):
        fake = model(A, vendorId=BALLUFF, deviceId=DEVICE, ports=ports)
        site = web(mode, webVersion)
        m = BalluffMasterDriver(base, A, NO_EVENTS, True)
        m.fake, m.web = fake, site
        return m

    yield from until_test_end(make, disconnect)


@pytest.fixture
def master(connect):
    """A connected Balluff master of the 2016 generation, web version 2.1."""
    return connect()
