"""Set-up of the REST tests: the front end installed, a registry and global
statistics of the test's own, the API tables as after their first read (the
official description, read once for the session; ``fresh_tables`` empties
them for the tests of the read itself), and the two fake REST masters:
``RestMaster`` (the driver's own answer forms) and ``OfficialRestMaster``
(made from the packaged official description), each routed from the
master address A (``rest_peer``, parametrised over both, or ``parts_peer``
for the first alone), and the REST-IP masters on them (``masters``)."""

import pytest

from fakes.base_driver import DRIVERS
from fakes.lifetime import close, disconnect, until_test_end
from fakes.network import route_http
from peers.rest_master import RestMaster
from peers.rest_official import OfficialRestMaster
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import RestCommDriver, RestIpBaseDriver

A = "127.0.0.2"
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}


@pytest.fixture(scope="session")
def official_tables():
    """The tree and error codes of the packaged description, read once
    through the driver (the class attributes are given back afterwards)."""
    tree, codes = RestCommDriver._tree, RestCommDriver._jsonCodes
    RestCommDriver._tree, RestCommDriver._jsonCodes = None, {}
    try:
        RestCommDriver._readJsonCodes()
        return RestCommDriver._tree, dict(RestCommDriver._jsonCodes)
    finally:
        RestCommDriver._tree, RestCommDriver._jsonCodes = tree, codes


@pytest.fixture(autouse=True)
def setting(frontend, driver_registry, monkeypatch, official_tables):
    stats = Brandolt.Statistics([RestIpBaseDriver] + DRIVERS)
    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat", stats)
    monkeypatch.setattr(RestCommDriver, "_tree", official_tables[0])
    monkeypatch.setattr(RestCommDriver, "_jsonCodes", dict(official_tables[1]))
    monkeypatch.setattr(RestIpBaseDriver, "_discoverTimeout", 5.0)
    return stats


@pytest.fixture
def fresh_tables(monkeypatch):
    """The API tables as at import: nothing read yet."""
    monkeypatch.setattr(RestCommDriver, "_tree", None)
    monkeypatch.setattr(RestCommDriver, "_jsonCodes", {})


@pytest.fixture
def make_base():
    """``make_base(**options)``: the REST-IP base driver on the loopback
    interface; closed after the test."""
    def make(**options):
        options.setdefault("interfaces", LOOPBACK)
        return RestIpBaseDriver(options=options)

    yield from until_test_end(make, close)


@pytest.fixture(params=[RestMaster, OfficialRestMaster], ids=["parts", "official"])
def peer_cls(request):
    return request.param


@pytest.fixture
def peers():
    """``peers(cls, *args)``: a fake REST master; closed after the test."""
    yield from until_test_end(lambda cls, *args: cls(*args), close)


@pytest.fixture
def rest_peer(peer_cls, peers, monkeypatch):
    """A fake REST master (of each kind in turn) reached at A through the
    HTTP pools made during the test."""
    peer = peers(peer_cls)
    route_http(monkeypatch, {A: peer})
    return peer


@pytest.fixture
def masters(make_base):
    """``masters(options=None, connect=True, **base options)``: the REST-IP
    master at A made by the base driver (made at the first call, after the
    fake master is routed; without the priming event read unless the base
    options say otherwise); without an event timer unless the options ask
    for one; disconnected after the test."""
    bases = []

    def make(options=None, connect=True, **baseOptions):
        if not bases:
            bases.append(make_base(**dict({"eventReadLatest": 1}, **baseOptions)))
        own = dict({"eventCheckPeriod": 0}, **(options or {}))
        return bases[0].getMaster(A, {"REST-IP": own}, connect)

    yield from until_test_end(make, disconnect)


@pytest.fixture
def parts_peer(peers, monkeypatch):
    """``parts_peer(**kw)``: a ``RestMaster`` (gateway, master, ports) reached
    at A."""
    def make(**kw):
        peer = peers(RestMaster, kw.get("gateway"), kw.get("master"), kw.get("ports", 4))
        route_http(monkeypatch, {A: peer})
        return peer
    return make
