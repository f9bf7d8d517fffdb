"""What the transport tests share: an HTTP server on loopback, a port that
refuses connections, the host's interfaces as psutil reports them, the hosts
of a local network as ICMP echo and the neighbour table see them, a vendor's
IP base driver on the real HTTP base and IP event mixin, and short waits for
the threads of the transports."""

import socket
from types import SimpleNamespace

import psutil
import pytest

from fakes.base_driver import ip_base_class
from fakes.clock import ShortJoins
from fakes.network import HttpPeer, Lan, ipv4
from velmora.base import _KorvaneBase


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
def lan(monkeypatch):
    """A ``Lan`` without hosts, answering in place of ``icmplib.ping`` and
    ``getmac.get_mac_address``."""
    return Lan().install(monkeypatch)


@pytest.fixture
def short_joins(monkeypatch):
    """The transports' threads wait at most 0.2 s for each other
    (``ShortJoins`` bound as ``_KorvaneBase.threading``); ``.asked`` keeps
    the time-outs they asked for."""
    joins = ShortJoins(0.2)
    monkeypatch.setattr(_KorvaneBase, "threading", joins)
    return joins
