"""Set-up of the IQ2 tests: the front end installed, a registry and global
statistics of the test's own; the IQ2-IP base driver on the loopback
interface, its UDP socket on a free local port (``make_base``, ``base``);
fake IQ2 masters on TCP port 10001 of 127.0.0.2 (``peers``, ``peer``); a
master driver contacted through such a fake (``make_master``, ``master``,
connected without port activation); ``quick`` lets the drivers' pauses pass
at once. The same for USB masters on pseudo-terminals: ``usb_peers``,
``usb_peer``, ``usb_base``, ``make_usb_master``, ``usb_master``."""

import pytest

from fakes.base_driver import DRIVERS
from fakes.clock import QuickTime
from fakes.lifetime import close, disconnect, until_test_end
from fakes.tmg_link import bind_free_port
from peers.iq2_tcp import Iq2TcpMaster
from peers.iq2_usb import Iq2UsbMaster
from peers.scripted import ANSWER_LIMIT
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import (Iq2IpBaseDriver, Iq2IpMasterDriver, Iq2UsbSerialBaseDriver,
                                   Iq2UsbSerialMasterDriver)

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
A = "127.0.0.2"
# Reads wait for the fake's reply as long as a loaded machine may take; a
# test of a silent master gives a short time-out.
MASTER_OPTIONS = {"eventCheckPeriod": 0, "tcpTimeout": ANSWER_LIMIT}


@pytest.fixture(autouse=True)
def setting(frontend, driver_registry, monkeypatch):
    stats = Brandolt.Statistics([Iq2IpBaseDriver, Iq2UsbSerialBaseDriver] + DRIVERS)
    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat", stats)
    return stats


@pytest.fixture
def free_local_port(monkeypatch):
    """IQ2-IP base drivers made during the test bind their UDP socket to a
    free local port instead of the protocol's fixed one."""
    bind_free_port(monkeypatch, Iq2IpBaseDriver)


@pytest.fixture
def make_base(free_local_port):
    def make(**options):
        options.setdefault("interfaces", LOOPBACK)
        return Iq2IpBaseDriver(options=options)

    yield from until_test_end(make, close)


@pytest.fixture
def base(make_base):
    return make_base()


@pytest.fixture
def quick(monkeypatch):
    q = QuickTime()
    monkeypatch.setattr(KB, "time", q)
    monkeypatch.setattr(K, "time", q)
    return q


@pytest.fixture
def peers():
    """``peers(**settings)``: a fake IQ2 master at 127.0.0.2, TCP port 10001
    (``.model`` its behaviour); closed after the test."""
    closed = yield from until_test_end(lambda **s: Iq2TcpMaster(A, 10001, **s), close)
    assert all(closed)


@pytest.fixture
def peer(peers):
    return peers()


@pytest.fixture
def make_master(base):
    """``make_master(connect=False, **options)``: an IQ2-IP master driver of
    the fake at 127.0.0.2 (options after ``MASTER_OPTIONS``); disconnected
    after the test when still connected."""
    def make(connect=False, **options):
        return Iq2IpMasterDriver(base, A, dict(MASTER_OPTIONS, **options), connect)

    yield from until_test_end(make, disconnect)


@pytest.fixture
def master(peer, make_master, quick):
    """A master driver of ``peer``, connected without port activation; the
    telegrams of its contact are left out of ``peer.requests``."""
    m = make_master()
    m.connect(activatePorts=False)
    peer.requests.clear()
    return m


# ---------------------------------------------------------------------------
# IQ2 USB masters on pseudo-terminals.
# ---------------------------------------------------------------------------
# Reads of the serial line wait for the fake's reply as long as a loaded
# machine may take; a test of a silent master gives a short time-out.
USB_OPTIONS = {"timeout": ANSWER_LIMIT, "eventCheckPeriod": 0}


@pytest.fixture
def usb_peers():
    """``usb_peers(**settings)``: a fake IQ2 master on a pseudo-terminal
    (``.path``, ``.model``); closed after the test."""
    closed = yield from until_test_end(lambda **s: Iq2UsbMaster(**s), close)
    assert all(closed)


@pytest.fixture
def usb_peer(usb_peers):
    return usb_peers()


@pytest.fixture
def usb_base():
    """``usb_base()``: the IQ2-USB base driver, made once per test."""
    made = []

    def make():
        if not made:
            made.append(Iq2UsbSerialBaseDriver())
        return made[0]

    yield make
    for base in made:
        base.close()


@pytest.fixture
def make_usb_master(usb_base):
    """``make_usb_master(path, connect=False, **options)``: an IQ2-USB
    master driver (options after ``USB_OPTIONS``); disconnected after the
    test."""
    def make(path, connect=False, **options):
        return Iq2UsbSerialMasterDriver(usb_base(), path, dict(USB_OPTIONS, **options), connect)

    yield from until_test_end(make, disconnect)


@pytest.fixture
def usb_master(usb_peer, make_usb_master, quick):
    """A master driver of ``usb_peer``, connected without port activation;
    the telegrams of its contact are left out of ``usb_peer.requests``."""
    m = make_usb_master(usb_peer.path)
    m.connect(activatePorts=False)
    assert usb_peer.settle()
    usb_peer.requests.clear()
    return m


@pytest.fixture
def described_indexes(frontend):
    """The front end describes the identification indexes 16 to 24."""
    frontend.indexVars = {i: {"name": "Index %d" % i} for i in range(16, 25)}
    return frontend
