"""Set-up of the Turck tests: the front end installed, a registry and global
statistics of the test's own; the Turck-IP base driver on the loopback
interface (``make_base``, ``base``), its UDP socket on a free local port
(``local_ports``) instead of the fixed 51558, its discovery sent to
``discovery_port`` instead of the fixed 58553 (parallel test processes
cannot share those); fake Turck masters: ``tcp_master(...)`` (object access
over TCP at 127.0.0.2) and ``udp_master(...)`` (discovery at a loopback
address, on ``discovery_port``); ``link(...)``, a master driver with only
its TCP link to such a fake; ``turck(...)``, a fake master with the objects
of a whole master on the fixed TCP port 58554 (``peers.scripted.TcpPeer``
takes the connections to it on a free port), and ``master(...)``, the
master driver the base driver makes for it."""

import pytest

from fakes.lifetime import close, until_test_end
from fakes.tmg_link import bind_free_port
from peers.scripted import ANSWER_LIMIT, DISCOVERY_WAIT, UdpPortReservation
from peers.turck_tcp import MAC, TurckTcpMaster, master_objects
from peers.turck_udp import BROADCAST, TurckUdpMaster
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import TurckIpBaseDriver, TurckIpMasterDriver

from fakes.base_driver import DRIVERS

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
A = "127.0.0.2"


@pytest.fixture(autouse=True)
def setting(frontend, driver_registry, monkeypatch):
    stats = Brandolt.Statistics([TurckIpBaseDriver] + DRIVERS)
    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat", stats)
    return stats


@pytest.fixture
def local_ports(monkeypatch):
    """Turck-IP base drivers made during the test bind a free local port;
    the ports they asked for are listed here."""
    return bind_free_port(monkeypatch, TurckIpBaseDriver)


@pytest.fixture
def discovery_port():
    """The fake masters' discovery port at 127.0.0.2 and 127.0.0.3, held
    until they are made, free at the loopback broadcast address."""
    reservation = UdpPortReservation([A, "127.0.0.3"], free_at=[BROADCAST])
    yield reservation.port
    reservation.close()


@pytest.fixture
def make_base(local_ports, discovery_port):
    """``make_base(**options)``: the Turck-IP base driver on the loopback
    interface, one discovery round collecting answers for ``DISCOVERY_WAIT``
    (its UDP time-out) unless the options say otherwise, sending its
    discovery to ``discovery_port``; closed after the test."""
    def make(**options):
        options.setdefault("interfaces", LOOPBACK)
        options.setdefault("udpTimeout", DISCOVERY_WAIT)
        options.setdefault("discoverRetries", 1)
        drv = TurckIpBaseDriver(options=options)
        drv._udpport = discovery_port
        return drv

    def end(drv):
        if drv._active:
            drv.close()

    yield from until_test_end(make, end)


@pytest.fixture
def base(no_leaks, make_base):
    return make_base()


@pytest.fixture
def tcp_master():
    yield from until_test_end(TurckTcpMaster, close)


@pytest.fixture
def udp_master(discovery_port):
    """``udp_master(host, **settings)``: a fake Turck master answering the
    discovery at host on ``discovery_port``; closed after the test."""
    def make(host="127.0.0.2", **settings):
        return TurckUdpMaster(host, discovery_port, **settings)

    yield from until_test_end(make, close)


class LinkOnly(TurckIpMasterDriver):
    """A Turck master driver with only its TCP link: no master information,
    no port count, nothing registered."""

    @staticmethod
    def driverName():
        return "Turck-IP"

    def __init__(self, base, address, port, options):
        KB.TcpMasterDriver.__init__(self, base, address, port, options, False)


@pytest.fixture
def link(base, tcp_master):
    """``link(fake=None, **options)``: a LinkOnly master driver connected to
    the fake (a new TurckTcpMaster at 127.0.0.2 unless given), socket
    time-out ``ANSWER_LIMIT`` unless given; its socket is closed after the
    test."""
    made = []

    def make(fake=None, **options):
        fake = fake or tcp_master()
        options.setdefault("tcpTimeout", ANSWER_LIMIT)
        m = LinkOnly(base, fake.host, fake.port, options)
        m._connect()
        m.fake = fake
        made.append(m)
        return m

    yield make
    for m in made:
        if m.sock is not None:
            m.sock.close()
            m.sock = None


TCP_PORT = 58554


@pytest.fixture
def turck():
    """``turck(ports=4, host=A, **objects_args)``: a fake Turck master on
    the fixed TCP port 58554 with the objects of ``master_objects`` and its
    MAC address; writes of the port configuration are taken on."""
    def make(ports=4, host=A, **kw):
        return TurckTcpMaster(host, TCP_PORT, master_objects(ports, **kw), {37: MAC},
                              keep=[bytes.fromhex("39 10 44")])

    yield from until_test_end(make, close)


# Options of a master in the tests: no port activation, no event timer,
# a socket time-out a loaded machine meets (a test of a silent master gives
# a short one).
MASTER_OPTIONS = {"activatePorts": "off", "eventCollectionSize": 0, "tcpTimeout": ANSWER_LIMIT}


@pytest.fixture
def master(base, turck):
    """``master(fake=None, connect=True, **options)``: the master driver of
    the fake (a new 4-port ``turck()`` unless given), made by the base
    driver with ``MASTER_OPTIONS`` below the options given; disconnected
    after the test."""
    def make(fake=None, connect=True, **options):
        fake = fake or turck()
        m = base.getMaster(fake.host, {"Turck-IP": {**MASTER_OPTIONS, **options}}, connect)
        m.fake = fake
        return m

    def end(m):
        m._stopConnRefresh()
        if m.connected():
            m.disconnect(force=True)

    yield from until_test_end(make, end)
