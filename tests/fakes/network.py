"""The network around an IP driver: an HTTP server on loopback and the
host's interfaces as psutil lists them.

- ``HttpPeer``: an HTTP/1.1 server on 127.0.0.1 (port chosen by the system)
  that records each request and answers from a script or from its pages;
  ``STALL`` and ``CLOSE`` script a master that never answers or drops the
  connection (the scripted peer of ``peers.scripted``, named here too).
- ``route_http``: the HTTP pools made during a test send the requests for a
  master's own address to an ``HttpPeer``.
- ``ipv4``, ``ipv6``, ``link``: entries of a host interface with the fields
  of psutil's (``family``, ``address``, ``netmask``, ``broadcast``, ``ptp``).
- ``HostInterfaces``: the host's interfaces in place of
  ``psutil.net_if_addrs``, the hook through which the drivers scan the host
  (looked up at each scan): by default loopback and one Ethernet interface on
  a documentation network, an ordinary host whatever the machine has.
- ``Lan``: the hosts of a local network as an ICMP echo request and the
  host's neighbour table see them, in place of ``icmplib.ping`` and
  ``getmac.get_mac_address``.
- ``keep_port(base)``: a base driver's UDP socket bound to a free port keeps
  it to itself (its port reuse turned off).
- ``CallbackListener``: the listener function a vendor driver hands to the
  TCP listener: it accepts the masters' connections on its socket and ends
  at the stop byte ";". ``deliver`` is a master pushing to it.
"""

import random
import socket
import threading
import time
from collections import namedtuple
from types import SimpleNamespace

import psutil
import urllib3

from peers.scripted import CLOSE, HANG_LIMIT, STALL, HttpPeer  # noqa: F401 (named here for the tests)


def keep_port(base):
    """Turns the port reuse of ``base``'s UDP socket off, once it is bound
    to a free port. A driver binds with port reuse, and the system hands a
    port so bound to any other socket of the same user that asks for a free
    port with port reuse too (another test process's driver): the two then
    share it, and an answer to one may reach the other. Without port reuse
    no later socket can be given the port."""
    sock = getattr(base, "_udp", None)
    if sock is not None and hasattr(socket, "SO_REUSEPORT"):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 0)


def route_http(monkeypatch, routes):
    """The urllib3 pool managers made during the test send the requests for
    the hosts of ``routes`` (host -> ``HttpPeer``) to those peers: a master
    reached at its own address (web server at port 80) is served by a peer
    on a free port of 127.0.0.1. Requests for other hosts go where they
    name."""

    class RoutedPoolManager(urllib3.PoolManager):
        def urlopen(self, method, url, redirect=True, **kw):
            u = urllib3.util.parse_url(url)
            peer = routes.get(u.host)
            if peer is not None:
                host, port = peer.address.rsplit(":", 1)
                url = u._replace(host=host, port=int(port)).url
            return super().urlopen(method, url, redirect=redirect, **kw)

    monkeypatch.setattr(urllib3, "PoolManager", RoutedPoolManager)


Entry = namedtuple("Entry", "family address netmask broadcast ptp")


def ipv4(address, netmask="255.255.255.0", broadcast=None):
    """An IPv4 entry of a host interface as psutil lists it."""
    return Entry(socket.AF_INET, address, netmask, broadcast, None)


def ipv6(address):
    return Entry(socket.AF_INET6, address, "ffff:ffff:ffff:ffff::", None, None)


def link(mac, family=psutil.AF_LINK):
    return Entry(family, mac, None, "ff:ff:ff:ff:ff:ff", None)


class HostInterfaces:
    """The host's interfaces as ``psutil.net_if_addrs()`` lists them.

    - ``interfaces``: interface name -> list of entries (``ipv4``, ``ipv6``,
      ``link``), what each scan answers (a copy);
    - ``scans``: how often the host was scanned.

    ``install(monkeypatch)`` binds it as ``psutil.net_if_addrs``. The
    Ethernet base drivers take their interfaces from there when their
    options name none, and a host with no address but 127.0.0.1 has none to
    give (the drivers refuse to start), so every test sees ``ORDINARY``
    unless it sets its own."""

    LOOPBACK = {"lo": [ipv4("127.0.0.1", "255.0.0.0"), ipv6("::1")]}
    # Loopback and an Ethernet interface on 198.51.100.0/24 (a network set
    # aside for documentation, RFC 5737): no test talks to it, and a
    # broadcast sent there is refused or dropped, never answered.
    ORDINARY = {**LOOPBACK,
                "eth0": [ipv4("198.51.100.10", "255.255.255.0", "198.51.100.255"),
                         link("02:00:00:00:00:10")]}

    def __init__(self, interfaces=ORDINARY):
        self.interfaces = interfaces
        self.scans = 0

    def __call__(self):
        self.scans += 1
        return {name: list(entries) for name, entries in self.interfaces.items()}

    def install(self, monkeypatch):
        monkeypatch.setattr(psutil, "net_if_addrs", self)
        return self




class Lan:
    """Hosts on a local network, reached by ICMP echo and looked up in the
    host's neighbour table. ``install(monkeypatch)`` puts ``ping`` in place of
    ``icmplib.ping`` and ``get_mac_address`` in place of
    ``getmac.get_mac_address``.

    - ``hosts``: address text -> MAC address text of every host that answers
      an echo request (None: it answers, but its MAC address is unknown).
    - ``refusal``: when set, the exception every echo request raises instead
      (``icmplib.SocketPermissionError(False)``: a system that bars
      unprivileged ICMP sockets).
    - ``echoes``: ``(address, keyword arguments)`` of each echo request, in
      arrival order; ``lookups``: the addresses whose MAC address was read.
    - ``delay``: seconds each echo request takes; ``busy``/``peak``: echo
      requests in progress now and at most at once.
    - ``hold(address)``: the echo request of that address waits until the
      returned event is set; ``threads[address]``: the thread that sent it.
    """

    def __init__(self, hosts=None):
        self.hosts = dict(hosts or {})
        self.refusal = None
        self.echoes = []
        self.lookups = []
        self.delay = 0.0
        self.busy = 0
        self.peak = 0
        self.threads = {}
        self._gates = {}
        self._lock = threading.Lock()

    def install(self, monkeypatch):
        import getmac
        import icmplib

        monkeypatch.setattr(icmplib, "ping", self.ping)
        monkeypatch.setattr(getmac, "get_mac_address", self.get_mac_address)
        return self

    def hold(self, address):
        gate = self._gates[address] = threading.Event()
        return gate

    def asked(self):
        """The addresses of the echo requests, in arrival order."""
        return [address for address, _ in self.echoes]

    def ping(self, address, count=4, interval=1, timeout=2, id=None, source=None,
             family=None, privileged=True, **kwargs):
        self.echoes.append((address, dict(count=count, timeout=timeout, privileged=privileged,
                                          **kwargs)))
        self.threads[address] = threading.current_thread()
        if self.refusal is not None:
            raise self.refusal
        with self._lock:
            self.busy += 1
            self.peak = max(self.peak, self.busy)
        try:
            if self.delay:
                time.sleep(self.delay)
            gate = self._gates.get(address)
            if gate is not None:
                gate.wait(HANG_LIMIT)
        finally:
            with self._lock:
                self.busy -= 1
        return SimpleNamespace(address=address, is_alive=address in self.hosts)

    def get_mac_address(self, interface=None, ip=None, ip6=None, hostname=None,
                        network_request=True):
        self.lookups.append(ip)
        return self.hosts.get(ip)


class CallbackListener:
    """A vendor driver's listener function for the TCP listener:
    ``listener(netAddr, sock)`` is the body of the listener thread. It
    listens on the socket it is given, takes one connection after the other
    and keeps each piece they deliver in ``received``; the stop byte ";"
    ends it, and it closes its socket on the way out.

    - ``sockets``: the sockets it was given, in order; ``netAddrs``: the
      addresses it was started for.
    - ``stubborn``: a listener that keeps the stop byte as any other piece;
      it ends after ``HANG_LIMIT`` seconds, or when ``release()`` is called.
    - ``deaf``: a listener that closes its socket at once without listening.
    """

    def __init__(self, stubborn=False, deaf=False):
        self.received = []
        self.sockets = []
        self.netAddrs = []
        self.stubborn = stubborn
        self.deaf = deaf
        self._released = threading.Event()

    def release(self):
        self._released.set()

    def __call__(self, netAddr, sock):
        self.netAddrs.append(netAddr)
        self.sockets.append(sock)
        with sock:
            if self.deaf:
                return
            sock.listen()
            sock.settimeout(0.05)
            deadline = time.monotonic() + HANG_LIMIT

            def running():
                return time.monotonic() < deadline and not self._released.is_set()

            while running():
                try:
                    conn, _ = sock.accept()
                except socket.timeout:
                    continue
                with conn:
                    conn.settimeout(0.05)
                    while running():
                        try:
                            data = conn.recv(1024)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        if data == b";" and not self.stubborn:
                            return
                        self.received.append(data)


def deliver(netAddr, data, limit=HANG_LIMIT, source=None):
    """A master pushing ``data`` to the listener at ``netAddr``: connects
    (again while the listener is not listening yet, at most ``limit``
    seconds) from the local address ``source`` (None: the system's
    choice), sends and closes."""
    deadline = time.monotonic() + limit
    bound = None if source is None else (source, 0)
    while True:
        try:
            with socket.create_connection(netAddr, timeout=1.0, source_address=bound) as conn:
                conn.sendall(data)
                return
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)



def free_tcp_port(host="127.0.0.1"):
    """A TCP port of ``host`` that nobody listens on or connects from now."""
    s = socket.socket()
    try:
        s.bind((host, 0))
        return s.getsockname()[1]
    finally:
        s.close()


def free_loopback_host(udp=(), tcp=()):
    """A loopback address of its own (127.x.y.z, not in 127.0.0.0/16, where
    the tests' fake masters listen) at which the UDP ports ``udp`` and the
    TCP ports ``tcp`` are free now: where a fake master listens at its
    family's fixed ports, as a master does, beside other such fakes of
    other processes."""
    for _ in range(100):
        host = "127.%d.%d.%d" % (random.randrange(1, 255), random.randrange(256),
                                 random.randrange(1, 255))
        probes = []
        try:
            for kind, ports in ((socket.SOCK_DGRAM, udp), (socket.SOCK_STREAM, tcp)):
                for port in ports:
                    probes.append(socket.socket(socket.AF_INET, kind))
                    probes[-1].bind((host, port))
        except OSError:
            continue
        finally:
            for sock in probes:
                sock.close()
        return host
    raise RuntimeError("no loopback address with the ports free")
