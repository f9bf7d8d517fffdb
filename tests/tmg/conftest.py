"""Set-up of the TMG tests: the front end installed, a registry and global
statistics of the test's own; the TMG-IP base driver on the loopback
interface (``base``), and fake TMG masters at 127.0.0.2 and 127.0.0.3
(``masters``) on one free UDP port, the port the base driver sends to;
``model(host)`` makes such a master behave as a TMG master
(``TmgMasterModel``). ``quick`` lets the drivers' pauses pass at once."""

import pytest

from fakes.clock import QuickTime
from peers.tmg_udp import TmgMasterModel, TmgUdpMaster
from peers.toy_udp import free_port
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import TmgIpBaseDriver

from fakes.base_driver import DRIVERS

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
A, B = "127.0.0.2", "127.0.0.3"


@pytest.fixture(autouse=True)
def setting(frontend, driver_registry, monkeypatch):
    """The front end and a registry of the test's own; statistics over the
    TMG-IP base driver and the fake families."""
    stats = Brandolt.Statistics([TmgIpBaseDriver] + DRIVERS)
    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat", stats)
    return stats


@pytest.fixture
def peer_port():
    return free_port([A, B])


@pytest.fixture
def masters(peer_port):
    """``masters(host)`` makes a ``TmgUdpMaster`` at host on the shared port;
    each is closed after the test."""
    made = []

    def make(host=A):
        made.append(TmgUdpMaster(host, peer_port))
        return made[-1]

    yield make
    for m in made:
        m.close()


@pytest.fixture
def make_base(peer_port):
    """``make_base(**options)`` makes the TMG-IP base driver on the loopback
    interface (socket time-out 0.2 s unless the options say otherwise),
    sending to the fake masters' port; closed after the test."""
    made = []

    def make(**options):
        options.setdefault("interfaces", LOOPBACK)
        options.setdefault("timeout", 0.2)
        drv = TmgIpBaseDriver(options=options)
        drv._udpport = peer_port
        made.append(drv)
        return drv

    yield make
    for drv in made:
        drv.close()


@pytest.fixture
def base(no_leaks, make_base):
    return make_base()


@pytest.fixture
def model(masters):
    """``model(host, **settings)``: a fake master at host behaving as a TMG
    master (``TmgMasterModel``); ``.peer`` keeps its requests."""
    def make(host=A, **settings):
        return TmgMasterModel(masters(host), **settings)
    return make


@pytest.fixture
def quick(monkeypatch):
    """The ``time`` module of the driver modules with sleeps that return at
    once (``quick.sleeps`` keeps them)."""
    q = QuickTime()
    monkeypatch.setattr(KB, "time", q)
    monkeypatch.setattr(K, "time", q)
    return q
