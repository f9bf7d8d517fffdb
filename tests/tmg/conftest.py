"""Set-up of the TMG tests: the front end installed, a registry and global
statistics of the test's own; the TMG-IP base driver on the loopback
interface at a free local port (``base``; ``peers.tmg_udp.host_address``
is where masters reach it), and fake TMG masters at 127.0.0.2 and 127.0.0.3
(``masters``) on one free UDP port, the port the base driver sends to;
``model(host)`` makes such a master behave as a TMG master
(``TmgMasterModel``). ``quick`` lets the drivers' pauses pass at once.

TMG USB masters: ``usb_ports`` is what the host's serial-port enumerator
lists (the test puts port records in), ``usb_model(...)`` a fake TMG master
on a pseudo-terminal with a behaviour model, listed as a USB port of vendor
0x2843; ``usb_base`` the TMG USB base driver and ``usb_master(...)`` a
master driver on such a fake, made with short read time-outs."""

import pytest

from fakes.clock import QuickTime
from fakes.lifetime import close, until_test_end
from fakes.tmg_link import bind_free_port
from fakes.usb_vendor import port_record
from peers.tmg_udp import TmgDsMasterModel, TmgMasterModel, TmgUdpMaster
from peers.tmg_usb import TmgUsbMaster
from peers.scripted import ANSWER_LIMIT, UdpPortReservation
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import (TmgIpBaseDriver, TmgUsbSerialBaseDriver,
                                   TmgUsbSerialMasterDriver)

from fakes.base_driver import DRIVERS

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
A, B = "127.0.0.2", "127.0.0.3"


@pytest.fixture(autouse=True)
def setting(frontend, driver_registry, monkeypatch):
    """The front end and a registry of the test's own; statistics over the
    TMG-IP base driver and the fake families."""
    stats = Brandolt.Statistics([TmgIpBaseDriver, TmgUsbSerialBaseDriver] + DRIVERS)
    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat", stats)
    return stats


@pytest.fixture
def peer_port():
    """The fake masters' port at A and B, held from now on until they are
    made (a base driver made first binds a free port of its own)."""
    reservation = UdpPortReservation([A, B])
    yield reservation.port
    reservation.close()


@pytest.fixture
def masters(peer_port):
    """``masters(host)`` makes a ``TmgUdpMaster`` at host on the shared port;
    each is closed after the test."""
    def make(host=A):
        return TmgUdpMaster(host, peer_port)

    yield from until_test_end(make, close)


@pytest.fixture
def free_local_port(monkeypatch):
    """TMG-IP base drivers made during the test bind their socket to a free
    local port instead of the protocol's fixed one, so that two runs of the
    suite on one machine do not take each other's answers."""
    bind_free_port(monkeypatch)


@pytest.fixture
def make_base(peer_port, free_local_port):
    """``make_base(**options)`` makes the TMG-IP base driver on the loopback
    interface (socket time-out ``ANSWER_LIMIT`` unless the options say
    otherwise: a test that means a time-out keeps its fake silent and gives
    a short one) at a free local port, sending to the fake masters' port;
    closed after the test."""
    def make(**options):
        options.setdefault("interfaces", LOOPBACK)
        options.setdefault("timeout", ANSWER_LIMIT)
        drv = TmgIpBaseDriver(options=options)
        drv._udpport = peer_port
        return drv

    yield from until_test_end(make, close)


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


# ---------------------------------------------------------------------------
# TMG USB masters on pseudo-terminals.
# ---------------------------------------------------------------------------
# Reads of the serial line wait for the fake's reply as long as a loaded
# machine may take; a test of a silent master gives a short time-out.
USB_OPTIONS = {"timeout": ANSWER_LIMIT, "eventCheckPeriod": 0}


@pytest.fixture
def usb_peers():
    """``usb_peers()`` makes a ``TmgUsbMaster``; each is closed after the
    test."""
    closed = yield from until_test_end(TmgUsbMaster, close)
    assert all(closed)


@pytest.fixture
def usb_model(usb_peers, usb_ports):
    """``usb_model(ds=False, listed=True, **settings)``: a fake TMG master on
    a pseudo-terminal behaving as ``TmgMasterModel`` (``TmgDsMasterModel``
    with ds), its port listed by the host as a USB port of vendor 0x2843
    unless listed is false; ``.peer`` keeps its requests."""
    def make(ds=False, listed=True, **settings):
        peer = usb_peers()
        fake = (TmgDsMasterModel if ds else TmgMasterModel)(peer, **settings)
        fake.usb = True
        if listed:
            usb_ports.append(port_record(peer.path, serial_number="TMG-0042"))
        return fake
    return make


@pytest.fixture
def usb_base(no_leaks, usb_peers):
    """The TMG USB base driver, closed after the test (before the fake
    masters), which disconnects its masters."""
    drv = TmgUsbSerialBaseDriver()
    yield drv
    if drv._active:
        drv.close()


@pytest.fixture
def usb_master(usb_base, usb_model, quick):
    """``usb_master(connect=True, options=None, **settings)``: the master
    driver of a new fake (``usb_model(**settings)``, as ``.fake``), with
    ``USB_OPTIONS`` under the given options; the fake's requests of the
    construction are cleared."""
    def make(connect=True, options=None, **settings):
        fake = usb_model(**settings)
        m = TmgUsbSerialMasterDriver(usb_base, fake.peer.path, {**USB_OPTIONS, **(options or {})},
                                     connect)
        m.fake = fake
        assert fake.peer.settle()
        fake.peer.requests.clear()
        return m
    return make
