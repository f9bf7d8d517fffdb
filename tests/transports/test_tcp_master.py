"""TcpMasterDriver against fake masters of the "Toy-IP" vendor on loopback:
connect, identify and register; the write-read exchange with its retries,
time-outs and broken links; its options; disconnect, and the close of the
base driver."""

import select
import socket
import threading

import psutil
import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddBaseDriver, TcpMasterDriver

from fakes.device_driver import FakeDeviceDriver
from fakes.toy_vendor import COUNT, ECHO, ToyMaster, toy_threads
from fakes.links import while_late
from fakes.opening import watching
from fakes.threads import never_free
from peers.scripted import HANG_LIMIT, LATE
from peers.toy_tcp import ToyTcpMaster

HOST, OTHER = "127.0.0.2", "127.0.0.3"
INFO = {"Vendor Name": "Toy", "Product Name": "TM-4", "Serial Number": "SN-1"}


@pytest.fixture
def peer(ip_peers):
    """A fake Toy master at 127.0.0.2."""
    return ip_peers(ToyTcpMaster, HOST)


@pytest.fixture
def base(toy, peer):
    """The Toy base driver, its masters on the fake master's port."""
    return toy(tcpPort=peer.port)


def master(base, **options):
    """A master at 127.0.0.2 with a time-out of 1 s unless the options say."""
    return base.getMaster(HOST, {"tcpTimeout": 1.0, **options})


def links(*peers):
    """The connections this process holds to the fake masters."""
    ends = {(p.host, p.port) for p in peers}
    return [c for c in psutil.Process().net_connections(kind="tcp")
            if c.raddr and (c.raddr.ip, c.raddr.port) in ends]


def lines(frontend, text):
    return [line for line in frontend._logger.lines() if text in line]


def test_connect_identifies_activates_registers_and_disconnect_undoes_it(
        base, peer, frontend, driver_registry):
    m = master(base)
    assert not m.connected()
    m.connect()
    assert m.connected() and m._connected
    assert driver_registry.getActiveMasterDriver(HOST) is m
    assert m._masterInfo == INFO and m.numPorts == 4
    assert [frame[0] for _, frame in peer.requests] == [0x01, 0x02, 0x03]
    assert peer.activated == [0b1111] and peer.connections == 1
    assert m.stat.masterConnectDuration.count == 1
    assert len(toy_threads()) == 1 and len(links(peer)) == 1
    assert lines(frontend, "Using TCP socket") == [
        "DEBUG: Toy-IP: Using TCP socket %d" % m.sock.fileno()]

    m.disconnect()
    assert not m.connected() and not m._connected
    assert not driver_registry.checkActiveMasterDriver(HOST)
    assert toy_threads() == [] and links(peer) == []
    with pytest.raises(Brandolt.DriverException, match="^Master 127.0.0.2 already disconnected.$"):
        m.disconnect()
    # and it connects again
    m.connect()
    assert m.connected() and peer.connections == 2
    m.disconnect()


def test_connect_with_check_opens_identifies_and_registers_only(base, peer, driver_registry):
    m = master(base)
    m.connect(check=True)
    assert m.connected() and driver_registry.getActiveMasterDriver(HOST) is m
    assert [frame for _, frame in peer.requests] == [b"\x01"]
    assert m.numPorts == 0 and m.stat is None and toy_threads() == []
    with pytest.raises(Brandolt.DriverException, match="^Master 127.0.0.2 already connected.$"):
        m.connect()
    assert peer.connections == 1


def fail_refused(peer, m):
    peer.refuse()
    return ConnectionRefusedError, None


def fail_unknown(peer, m):
    peer.info = None
    return Brandolt.DriverException, "^Toy-IP master not found at 127.0.0.2$"


def fail_timer(peer, m):
    def broken():
        raise RuntimeError("no timer")
    m._setupEventTimer = broken
    return RuntimeError, "no timer"


@pytest.mark.parametrize("fault", [fail_refused, fail_unknown, fail_timer],
                         ids=["refused", "not identified", "fails after registering"])
def test_a_connect_that_fails_leaves_nothing_open(base, peer, driver_registry, fault):
    m = master(base)
    error, text = fault(peer, m)
    with pytest.raises(error, match=text):
        m.connect()
    assert not m.connected() and not m._connected and m.sock is None
    assert not driver_registry.checkActiveMasterDriver(HOST)
    assert links(peer) == [] and toy_threads() == []


@pytest.fixture
def resets(base, peer):
    """A connected master whose fake master resets every connection at the
    next request."""
    def make(**options):
        m = master(base, **options)
        m.connect(check=True)
        peer.default = "reset"
        return m
    return make


@pytest.mark.parametrize("options, attempts", [({}, 10), ({"sendRetries": 0}, 1),
                                               ({"sendRetries": 3}, 3)])
def test_a_master_that_resets_is_retried_on_new_connections_with_one_warning(
        resets, peer, frontend, pauses, options, attempts):
    m = resets(**options)
    with pytest.raises(Brandolt.CommException) as exc:
        m.echo(b"x")
    assert str(exc.value) == "Toy-IP 127.0.0.2: connection reset in each of %d attempts" % attempts
    assert isinstance(exc.value.__cause__, ConnectionResetError)
    echoes = [number for number, frame in peer.requests if frame == b"\x04x"]
    # each attempt after the first on a connection of its own
    assert echoes == list(range(1, attempts + 1))
    assert lines(frontend, "WARNING") == ["WARNING: Toy-IP 127.0.0.2 connection reset - retry"]
    assert pauses.count(0.2) == attempts
    assert not m.hasConnectionError()
    # the master is back: the next exchange opens a new connection first
    peer.default = "answer"
    assert m.echo(b"back") == b"back"
    assert peer.requests[-1][0] == attempts + 1


def test_without_a_front_end_a_reset_is_retried_silently(resets, peer, frontend, pauses,
                                                         monkeypatch):
    m = resets(sendRetries=2)
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    with pytest.raises(Brandolt.CommException):
        m.echo(b"x")
    peer.default = "answer"
    assert m.echo(b"y") == b"y"
    assert lines(frontend, "WARNING") == []


def test_a_silent_master_raises_the_time_out_and_sets_the_connection_error(
        base, peer, frontend):
    m = master(base, tcpTimeout=0.2)
    m.connect(check=True)
    peer.script = ["silent", "silent"]
    for payload in (b"a", b"b"):
        with pytest.raises(socket.timeout):
            m.echo(payload)
        assert m.hasConnectionError() is True and base.hasConnectionError(HOST) is True
    assert m.echo(b"c") == b"c"
    assert m.hasConnectionError() is False
    assert lines(frontend, "connection") == ["DEBUG: Toy-IP 127.0.0.2: connection error",
                                             "DEBUG: Toy-IP 127.0.0.2: connection back again"]
    # the answer of a time-out may still come: the next exchange reconnects
    assert peer.connections == 3 and len(links(peer)) == 1
    assert lines(frontend, "reconnect") == [
        "DEBUG: Toy-IP 127.0.0.2: an answer may still come - reconnect"] * 2


def test_a_late_answer_is_not_taken_for_the_next_one(base, peer):
    """The answer comes once the exchange has given up on it, before the
    next exchange."""
    m = master(base, tcpTimeout=0.1)
    m.connect(check=True)
    release = threading.Event()
    peer.misbehave(LATE, release)
    with pytest.raises(socket.timeout):
        m.echo(b"first")
    release.set()
    assert peer.late_sent.wait(HANG_LIMIT)
    assert m.echo(b"second") == b"second"
    assert m.echo(b"third") == b"third"


def test_a_late_answer_never_reaches_the_next_exchange(base, peer):
    """The late answer comes while the next exchange waits for its own: on
    the connection of its request, which the next exchange no longer uses."""
    m = master(base, tcpTimeout=0.2)
    m.connect(check=True)
    release = threading.Event()
    peer.misbehave(LATE, release)
    with pytest.raises(socket.timeout):
        m.echo(b"first")
    assert while_late(peer, release, lambda: m.echo(b"second")) == [b"second"]
    assert m.echo(b"third") == b"third"


class PipeBreaking:
    """A socket whose first send finds the connection shut down."""

    def __init__(self, sock):
        self._sock, self._broken = sock, True

    def sendall(self, data):
        if self._broken:
            self._broken = False
            raise BrokenPipeError(32, "Broken pipe")
        return self._sock.sendall(data)

    def __getattr__(self, name):
        return getattr(self._sock, name)


def test_a_master_that_closes_breaks_the_link_and_the_next_exchange_reconnects(
        base, peer, frontend):
    m = master(base)
    m.connect(check=True)
    peer.script = ["close"]
    with pytest.raises(Brandolt.CommException,
                       match="^Toy-IP 127.0.0.2: connection closed by the master$"):
        m.echo(b"a")
    assert m.hasConnectionError() is True
    assert m.echo(b"b") == b"b"
    assert peer.connections == 2 and m.hasConnectionError() is False
    assert lines(frontend, "connection error") == ["DEBUG: Toy-IP 127.0.0.2: connection error"]


def test_a_broken_pipe_reconnects_and_sends_again(base, peer, frontend):
    m = master(base)
    m.connect(check=True)
    m.sock = PipeBreaking(m.sock)
    assert m.echo(b"again") == b"again"
    assert lines(frontend, "WARNING") == ["WARNING: Toy-IP 127.0.0.2 broken pipe - reconnect"]
    assert peer.connections == 2 and len(links(peer)) == 1
    assert [r for _, r in peer.requests].count(bytes([ECHO]) + b"again") == 1


def test_a_connection_the_master_closed_is_reopened_before_the_send(base, peer, frontend):
    m = master(base)
    m.connect(check=True)
    peer.hang_up()
    assert select.select([m.sock], [], [], HANG_LIMIT)[0]  # the close has arrived
    assert m.echo(b"again") == b"again"
    assert lines(frontend, "WARNING") == []
    assert peer.connections == 2 and len(links(peer)) == 1


def test_a_partial_send_is_continued_until_every_byte_is_out(base, peer):
    m = master(base, tcpTimeout=5.0)
    m.connect(check=True)
    # a small send buffer: one send call takes only part of the frame
    m.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    payload = bytes(range(256)) * 1024
    answer = m._tcpWriteRead(bytes([COUNT]) + len(payload).to_bytes(4, "big") + payload)
    assert answer == bytes([COUNT | 0x80]) + len(payload).to_bytes(4, "big")


def test_a_failed_reconnect_leaves_the_master_not_connected_but_disconnectable(
        base, peer, driver_registry):
    m = master(base)
    m.connect()
    peer.refuse()
    with pytest.raises(ConnectionRefusedError):
        m.tcpReconnect()
    assert not m.connected() and links(peer) == []
    # each exchange tries the connection again, instead of using a closed socket
    with pytest.raises(ConnectionRefusedError):
        m.echo(b"x")
    m.disconnect()
    assert not m._connected and not driver_registry.checkActiveMasterDriver(HOST)
    assert toy_threads() == []


def test_an_exchange_on_a_disconnected_master_is_refused(base):
    with pytest.raises(Brandolt.MasterNotConnectedException):
        master(base).echo(b"x")


@pytest.mark.parametrize("options, expected", [
    ({}, {"_sendRetries": 10, "_recvRetries": 30, "tcpTimeout": 2.0}),
    ({"sendRetries": 0, "receiveRetries": -3}, {"_sendRetries": 1, "_recvRetries": 1}),
    ({"sendRetries": 2.7, "receiveRetries": "5"}, {"_sendRetries": 2, "_recvRetries": 5}),
    ({"sendRetries": None, "tcpTimeout": None}, {"_sendRetries": 10, "tcpTimeout": 2.0}),
    ({"tcpTimeout": 0.25}, {"tcpTimeout": 0.25}),
])
def test_options(base, options, expected):
    m = ToyMaster(base, HOST, 1, options)
    assert {name: getattr(m, name) for name in expected} == expected


@pytest.mark.parametrize("options", [{"sendRetries": "x"}, {"receiveRetries": [1]},
                                     {"tcpTimeout": 0}, {"tcpTimeout": -1}, {"tcpTimeout": "2"},
                                     {"tcpTimeout": True}])
def test_bad_options_are_refused(base, options):
    with pytest.raises((ValueError, TypeError)):
        ToyMaster(base, HOST, 1, options)


@pytest.mark.parametrize("given, error, named", [
    ({"port": 70000}, ValueError, r"^port 70000 does not fit its field \(0 to 65535\)$"),
    ({"port": "58554"}, TypeError, r"^port '58554' is not an integer$"),
    ({"defTimeout": 0}, ValueError, r"^defTimeout 0 is not a number of seconds above 0$"),
    ({"defTimeout": None}, ValueError, r"^defTimeout None is not a number of seconds above 0$"),
    ({"defRecvRetries": 0}, ValueError, r"^defRecvRetries 0 is not an integer of at least 1$"),
])
def test_bad_constructor_arguments_are_refused_before_anything_is_made(
        base, driver_registry, given, error, named):
    """The vendor's TCP port and the defaults of "tcpTimeout" and
    "receiveRetries" are checked where they are given, not met at the
    connect as a raw socket error (or an exchange without a receive)."""
    args = {"port": 1, **given}
    m = ToyMaster.__new__(ToyMaster)
    with pytest.raises(error, match=named):
        TcpMasterDriver.__init__(m, base, HOST, **args)
    assert not driver_registry.checkMasterDriver(HOST) and not hasattr(m, "sock")


def test_a_new_time_out_reopens_an_open_connection(base, peer):
    closed = master(base)
    closed.refreshOptions({"tcpTimeout": 0.7})
    assert closed.tcpTimeout == 0.7 and peer.connections == 0
    closed.connect(check=True)
    old = closed.sock
    closed.refreshOptions({"tcpTimeout": 0.4})
    assert old.fileno() == -1 and closed.sock.gettimeout() == 0.4
    assert closed.echo(b"x") == b"x"
    assert peer.requests[-1] == (2, b"\x04x") and len(links(peer)) == 1


@pytest.mark.parametrize("call", [lambda m: m.echo(b"x"),
                                  lambda m: m.refreshOptions({"tcpTimeout": 0.4})],
                         ids=["exchange", "new time-out"])
def test_the_lock_of_the_connection_is_waited_for_within_the_links_bound(base, peer, call):
    """An exchange and the reopening for a new time-out hold the master's
    lock of its connection, taken as the link is: within the link's bound,
    refused by name when it does not come (held for good by another
    thread), and nothing is sent. Neither waits for it without a bound."""
    m = master(base)
    m.connect(check=True)
    sent, sock = len(peer.requests), m.sock
    with never_free(m) as lock:
        with pytest.raises(Brandolt.DriverException,
                           match=r"^Toy-IP 127\.0\.0\.2: time-out waiting for the lock$"):
            call(m)
    assert lock.bounds and all(0 < b <= 60 for b in lock.bounds)
    assert len(peer.requests) == sent and m.sock is sock
    m.disconnect()


def test_a_disconnect_refused_for_connected_devices_keeps_the_link(
        base, peer, driver_registry, journal):
    m = master(base)
    m.connect()
    dev = FakeDeviceDriver(driver_registry, journal, address=HOST, port=1)
    dev.connect()
    with pytest.raises(Brandolt.QuenlixException, match="active connections to devices"):
        m.disconnect()
    assert m.connected() and m.echo(b"still") == b"still"
    assert driver_registry.checkActiveMasterDriver(HOST)
    m.disconnect(force=True)
    assert not dev.connected() and not m.connected() and links(peer) == []


def test_a_disconnect_asked_by_the_registry_goes_through_without_a_link(base, driver_registry):
    m = master(base)
    assert m.disconnect(removeDriverOrigin=True) is None
    assert not m.connected()


@pytest.mark.parametrize("call", [
    lambda m: m.connect(),
    lambda m: m.connect(check=True),
    lambda m: m.tcpReconnect(),
    lambda m: m.reconnect(),
], ids=["connect", "connect to check", "tcpReconnect", "reconnect"])
def test_a_master_of_a_closed_driver_opens_no_connection(base, peer, lan, driver_registry, call):
    """Its base driver closed, a master that was connected before makes no
    new connection, by any of the ways that open one, and sends no echo: the
    registry's refusal of the closed driver comes first. No socket is opened
    and the master is not identified (connect), nor is one left open on the
    closed driver's master (tcpReconnect, and reconnect after its echo)."""
    lan.hosts[HOST] = None
    m = master(base)
    m.connect()
    base.close()
    connections, requests = peer.connections, list(peer.requests)
    with watching() as opened, \
            pytest.raises(Brandolt.DriverException, match=r"^No driver registered for Toy-IP\.$"):
        call(m)
    assert opened == [] and lan.echoes == []
    assert (peer.connections, peer.requests) == (connections, requests)
    assert m.sock is None and not m.connected() and links(peer) == []
    assert not driver_registry.checkActiveMasterDriver(HOST)


def test_after_close_no_socket_of_the_driver_is_open_and_no_thread_runs(
        no_leaks, base, peer, ip_peers, driver_registry):
    other = ip_peers(ToyTcpMaster, OTHER, port=peer.port)
    masters = [base.getMaster(address, {"tcpTimeout": 1.0}, connect=True)
               for address in (HOST, OTHER)]
    udp = base._udp
    udpPort = udp.getsockname()[1]
    assert len(links(peer, other)) == 2 and len(toy_threads()) == 2
    base.close()
    assert links(peer, other) == [] and toy_threads() == []
    assert base._udp is None and udp.fileno() == -1
    assert [m.connected() for m in masters] == [False, False]
    assert driver_registry.getActiveMasterAddresses() == []
    # the process holds no socket bound to the driver's UDP port any more
    assert [c for c in psutil.Process().net_connections(kind="udp")
            if c.laddr and c.laddr.port == udpPort] == []
