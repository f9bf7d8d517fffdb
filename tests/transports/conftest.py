"""What the transport tests share: an HTTP server on loopback, a port that
refuses connections, the host's interfaces as psutil reports them, the hosts
of a local network as ICMP echo and the neighbour table see them, a vendor's
IP base driver on the real HTTP base and IP event mixin, short waits for the
threads of the transports, and the base drivers of the "Toy-IP" vendor with
the fake masters on loopback they talk to; for the USB serial tests, the
host's serial ports as a list the test fills, fake masters on
pseudo-terminals, the serial ports the drivers make, recorded, and the USB
set-up (``usb``): a driver registry of the test's own, the global
statistics, and a check that the test leaves no thread running and no file
descriptor open; for the BLE tests, a radio of fake masters in place of the
BLE library and the test vendor's BLE base driver on it."""

import socket
import time

import pytest
import serial
import serial.tools.list_ports

from fakes.base_driver import ip_base_class
from fakes.ble import BleVendorBase, install
from fakes.clock import FakeClock, ShortJoins
from fakes.lifetime import close, until_test_end
from fakes.network import HostInterfaces, HttpPeer, Lan
from peers.scripted import ANSWER_LIMIT
from fakes.usb_vendor import UsbVendorBase, UsbVendorMaster, port_record
from peers.usb_master import FakeUsbMaster
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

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
def host(host_interfaces):
    """The host's interfaces (``fakes.network.HostInterfaces``):
    ``host.interfaces`` (name -> list of entries, made with ``ipv4``,
    ``ipv6``, ``link``) is what ``psutil.net_if_addrs()`` answers;
    ``host.scans`` counts the calls from here on. Only the loopback address
    until a test sets others."""
    host_interfaces.interfaces = HostInterfaces.LOOPBACK
    host_interfaces.scans = 0
    return host_interfaces


@pytest.fixture
def ip_driver(frontend, driver_registry):
    """A vendor's IP base driver (``fakes.base_driver.ip_base_class``) on the
    loopback interface, with a pool time-out a loaded machine meets
    (``ANSWER_LIMIT``); closed at the end."""
    drv = ip_base_class()({"interfaces": "127.0.0.1"}, timeout=ANSWER_LIMIT)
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
    monkeypatch.setattr(K, "threading", joins)
    return joins


@pytest.fixture
def toy(frontend, driver_registry, monkeypatch):
    """Makes base drivers of the "Toy-IP" vendor (``fakes.toy_vendor.ToyBase``,
    same keyword arguments; the options choose the loopback interface
    127.0.0.1/8 unless given) with the global statistics made for it; each is
    closed at the end of the test."""
    from fakes.toy_vendor import ToyBase

    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", Brandolt.Statistics([ToyBase]))

    def make(**kwargs):
        kwargs.setdefault("options", {"interfaces": LOOPBACK})
        return ToyBase(**kwargs)

    yield from until_test_end(make, close)


@pytest.fixture
def tmg_ip(frontend, driver_registry, monkeypatch):
    """Makes TMG-IP base drivers at a free local port, as the tests make
    them (``fakes.tmg_link.bind_free_port``), on the loopback interface, with
    the global statistics made for them; each is closed at the end of the
    test."""
    from fakes.tmg_link import bind_free_port
    from velmora.base._Korvane import TmgIpBaseDriver

    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", Brandolt.Statistics([TmgIpBaseDriver]))
    bind_free_port(monkeypatch)
    yield from until_test_end(lambda: TmgIpBaseDriver(options={"interfaces": LOOPBACK}), close)


@pytest.fixture
def ip_peers():
    """Makes fake masters on loopback addresses (``ip_peers(cls, *args,
    **kwargs)``, classes of ``tests/peers``), closed at the end of the test."""
    yield from until_test_end(lambda cls, *args, **kwargs: cls(*args, **kwargs), close)


# ---------------------------------------------------------------------------
# USB serial.
# ---------------------------------------------------------------------------
@pytest.fixture
def registry(driver_registry):
    return driver_registry


@pytest.fixture
def stats(monkeypatch):
    """The global statistics, as the vendor module's set-up makes them."""
    s = Brandolt.Statistics([UsbVendorBase])
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", s)
    return s


@pytest.fixture
def usb(no_leaks, registry, stats):
    """The set-up of a USB serial test: no leaks, a registry of its own, the
    global statistics."""


@pytest.fixture
def ports(usb_ports):
    return usb_ports


@pytest.fixture
def peers():
    """Makes fake masters on pseudo-terminals (``FakeUsbMaster(**kwargs)``);
    each is stopped and closed after the test."""
    closed = yield from until_test_end(FakeUsbMaster, close)
    assert all(closed)


@pytest.fixture
def base(peers):
    """The test vendor's base driver, closed after the test (before the
    peers), which disconnects its masters."""
    drv = UsbVendorBase()
    yield drv
    if drv._active:
        drv.close()


@pytest.fixture
def make_master(base, peers, ports):
    """A fake master (made with the given keyword arguments) listed by the
    host as a USB port, and the test vendor's driver for it, made closed as
    discovery leaves it; ``options`` go to the driver."""

    def make(options=None, **kwargs):
        peer = peers(**kwargs)
        ports.append(port_record(peer.path))
        master = UsbVendorMaster(base, peer.path, options)
        peer.requests.clear()
        master.calls.clear()
        return master, peer

    return make


@pytest.fixture
def discoveries(base, monkeypatch):
    """The base driver's discoveries, journalled: (address, options, match,
    info) of each; ``noLocks`` the noLock argument of each."""
    asked = JournalList()
    discover = base.discover

    def record(address=None, options=None, match=None, info=None, noLock=False):
        asked.append((address, options, match, info))
        asked.noLocks.append(noLock)
        return discover(address, options, match, info, noLock)

    monkeypatch.setattr(base, "discover", record)
    return asked


class JournalList(list):
    """A list of journal entries with a second list beside it."""

    def __init__(self):
        super().__init__()
        self.noLocks = []


class RecordingSerial(serial.Serial):
    """A serial port that records, from its construction on, how it is made
    and set up: ("init", kwargs), then ("rts", v), ("dtr", v), ("port", v),
    ("timeout", v) for each of these set, and ("open",), ("close",)."""

    made = None  # the list of the ports made, set by the fixture

    def __init__(self, *args, **kwargs):
        self.__dict__["log"] = None
        super().__init__(*args, **kwargs)
        self.log = [("init", args, kwargs)]
        RecordingSerial.made.append(self)

    def __setattr__(self, name, value):
        if name in ("rts", "dtr", "port", "timeout") and self.__dict__.get("log") is not None:
            self.log.append((name, value))
        super().__setattr__(name, value)

    def open(self):
        self.log.append(("open",))
        super().open()

    def close(self):
        if self.__dict__.get("log") is not None:
            self.log.append(("close",))
        super().close()


@pytest.fixture
def pauses(monkeypatch):
    """The pauses asked of time.sleep, not waited (the serial ports' own
    time-outs keep the real clock)."""
    clock = FakeClock()
    monkeypatch.setattr(time, "sleep", clock.sleep)
    return clock.sleeps


@pytest.fixture
def serial_ports(monkeypatch):
    """The serial ports the drivers make, recorded (``RecordingSerial``)."""
    made = []
    monkeypatch.setattr(RecordingSerial, "made", made)
    monkeypatch.setattr(serial, "Serial", RecordingSerial)
    return made


# ---------------------------------------------------------------------------
# Bluetooth LE.
# ---------------------------------------------------------------------------
@pytest.fixture
def radio(monkeypatch, no_leaks, registry, frontend):
    """A ``fakes.ble.Radio`` in place of the BLE library's scanner and client;
    the class-wide BLE time-outs and the shared loop's thread attribute are
    restored after the test, which must leave no thread (the shared loop's
    among them) and no descriptor."""
    return install(monkeypatch)


@pytest.fixture
def ble(radio):
    """The test vendor's BLE base driver on the radio (it holds the shared
    loop), closed after the test."""
    drv = BleVendorBase(radio)
    yield drv
    drv.close()
