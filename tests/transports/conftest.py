"""What the transport tests share: an HTTP server on loopback, a port that
refuses connections, the host's interfaces as psutil reports them, a
vendor's IP base driver on the real HTTP base and IP event mixin, the base
drivers of the "Toy-IP" vendor with the fake masters they talk to, and the
pauses of time.sleep made at once."""

import socket
import time
from types import SimpleNamespace

import psutil
import pytest

from fakes.base_driver import ip_base_class
from fakes.network import HttpPeer, ipv4

# The loopback network as an interface record's source.
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}


@pytest.fixture
def peer():
    """An ``HttpPeer``, closed at the end of the test."""
    server = HttpPeer()
    yield server
    server.close()


@pytest.fixture
def refused_address():
    """"127.0.0.1:<port>" of a port nobody listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "127.0.0.1:%d" % port


@pytest.fixture
def host(monkeypatch):
    """The host's interfaces: ``host.interfaces`` (name -> list of entries,
    made with ``ipv4``, ``ipv6``, ``link``) is what ``psutil.net_if_addrs()``
    answers; ``host.scans`` counts the calls. Only the loopback address
    until a test sets others."""
    state = SimpleNamespace(interfaces={"lo": [ipv4("127.0.0.1", "255.0.0.0")]}, scans=0)

    def net_if_addrs():
        state.scans += 1
        return {name: list(entries) for name, entries in state.interfaces.items()}

    monkeypatch.setattr(psutil, "net_if_addrs", net_if_addrs)
    return state


@pytest.fixture
def ip_driver(frontend, driver_registry):
    """A vendor's IP base driver (``fakes.base_driver.ip_base_class``) on the
    loopback interface, with a pool time-out of 1 s; closed at the end."""
    drv = ip_base_class()({"interfaces": "127.0.0.1"})
    yield drv
    drv.close()


@pytest.fixture
def toy(frontend, driver_registry, monkeypatch):
    """Makes base drivers of the "Toy-IP" vendor (``fakes.toy_vendor.ToyBase``,
    same keyword arguments; the options choose the loopback interface
    127.0.0.1/8 unless given) with the global statistics made for it; each is
    closed at the end of the test."""
    from fakes.toy_vendor import ToyBase
    from velmora.base import Brandolt
    from velmora.base._KorvaneBase import IoddBaseDriver

    monkeypatch.setattr(IoddBaseDriver, "globalStat", Brandolt.Statistics([ToyBase]))
    made = []

    def make(**kwargs):
        kwargs.setdefault("options", {"interfaces": LOOPBACK})
        drv = ToyBase(**kwargs)
        made.append(drv)
        return drv

    yield make
    for drv in made:
        drv.close()


@pytest.fixture
def peers():
    """Makes fake masters (``peers(cls, *args, **kwargs)``), closed at the end
    of the test."""
    made = []

    def make(cls, *args, **kwargs):
        peer = cls(*args, **kwargs)
        made.append(peer)
        return peer

    yield make
    for peer in made:
        peer.close()


@pytest.fixture
def pauses(monkeypatch):
    """The pauses asked of time.sleep, made at once."""
    asked = []
    monkeypatch.setattr(time, "sleep", asked.append)
    return asked
