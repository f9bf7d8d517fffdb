"""Every entry of the driver list driven as a front end drives it: the
entry's base driver made with the front end's options, the family's fake
master discovered, the master connected, a device driver connected on port
0, index 16 (the fake's vendor name) read and process data read, then
everything closed. Afterwards no socket, serial port or thread of the
driver layer is left, and the exchanges are counted in the process's
statistics under the driver's name.

Each family says in a ``Family`` of the table below how its fake is made
and found; the steps are the same for all. The same table makes every master
class of the list (the class an entry names and its variants) with its
constructor's default options and with None."""

import re

import serial.tools.list_ports

import pytest

from fakes.ble import install
from fakes.clock import quick_driver_time
from fakes.frontend import FakeIodd, FakeSimIodd
from fakes.lifetime import Surroundings
from fakes.network import free_tcp_port, route_http
from fakes.tmg_link import bind_free_port
from fakes.usb_vendor import port_record
from peers.balluff_web import BalluffWeb
from peers.ifm_http import IfmHttpMaster
from peers.ifm_usb import IfmUsbMaster
from peers.iofly_ble import IoFlyBleMaster
from peers.iofly_udp import IoFlyMasterModel, IoFlyUdpMaster, sample
from peers.iq2_tcp import Iq2Discovery, Iq2TcpMaster
from peers.iq2_usb import Iq2UsbMaster
from peers.rest_master import RestMaster
from peers.scripted import ANSWER_LIMIT, DISCOVERY_WAIT
from peers.tmg_udp import TmgMasterModel, TmgUdpMaster
from peers.tmg_usb import TmgUsbMaster
from peers.toy_udp import free_port
from peers.turck_tcp import MAC, SENSOR_IDENT, SENSOR_PAGE1, TurckTcpMaster, master_objects, \
    port_block
from peers.turck_udp import TurckUdpMaster
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
A = "127.0.0.2"


class Family:
    """What one entry of the driver list needs beyond the common steps.

    - ``fake(env)``: its fake master, made and closed through ``env``,
      answering ``vendor`` at index 16 of the device on port 0;
    - ``base_options``: the options the front end makes the base driver
      with; ``prepare(base, fake)``: where the base driver must reach a
      fake on a port of its own;
    - ``address(fake)``: the fake master's address;
      ``discover(base, fake)``: the discovered record of the fake master;
    - ``master_options``: the options of the master's connect;
    - ``iodd(fake)``: the front end's per-device object of port 0;
    - ``device(master, iodd)``: the device driver of port 0, not yet
      connected; ``before_reads(fake)``: what the fake does before the
      device's reads;
    - ``figure``: the statistics figure with one record per exchange."""

    name = None
    vendor = None
    figure = "sendReceiveDuration"
    base_options = {}
    master_options = {}

    def fake(self, env):
        raise NotImplementedError

    def fake_of(self, env, cls):
        """The fake master that a master of class ``cls`` of the family
        reaches (a variant may need more than the family's fake)."""
        return self.fake(env)

    def prepare(self, base, fake):
        pass

    def address(self, fake):
        return fake.address

    def discover(self, base, fake):
        found = base.discover(self.address(fake))
        return found[0] if isinstance(found, list) else found

    def iodd(self, fake):
        return FakeIodd(address=self.address(fake), port=0)

    def device(self, entry, master, iodd):
        return entry(master, 0, iodd)

    def before_reads(self, fake):
        pass

    def __repr__(self):
        return self.name


class Usb(Family):
    """A USB master: its fake on a pseudo-terminal, listed by the host as a
    USB port (``listed``), found among the host's serial ports."""

    master_options = {"timeout": ANSWER_LIMIT, "eventCheckPeriod": 0}

    def listed(self, env, fake, path, **ids):
        fake.address = path
        env.monkeypatch.setattr(serial.tools.list_ports, "comports",
                                lambda include_links=False: [port_record(path, **ids)])
        quick_driver_time(env.monkeypatch)
        return fake

    def discover(self, base, fake):
        (found,) = base.discover(options=self.master_options)
        return found


class Sim(Family):
    name = "Sim"
    vendor = b"Velmora"
    figure = "receiveDuration"
    master_options = {"activatePorts": "off"}

    class Fake:
        address = "sim"

    def fake(self, env):
        return self.Fake()

    def fake_of(self, env, cls):
        # the base driver made its master "sim" already
        fake = self.Fake()
        fake.address = "sim 2"
        return fake

    def discover(self, base, fake):
        (found,) = base.discover()
        return found

    def iodd(self, fake):
        return FakeSimIodd()

    def device(self, entry, master, iodd):
        dev = master.createSimDevice(0, iodd)
        iodd._simdrv, iodd._dev = dev, dev.core
        return dev


class TmgIp(Family):
    name = "TMG-IP"
    vendor = b"Fake Vendor"
    base_options = {"interfaces": LOOPBACK, "timeout": ANSWER_LIMIT}
    master_options = {"eventCheckPeriod": 0}

    def fake(self, env, **model):
        peer = env.closing(TmgUdpMaster(A, free_port([A])))
        bind_free_port(env.monkeypatch)
        fake = TmgMasterModel(peer, **model)
        fake.address = A
        return fake

    def fake_of(self, env, cls):
        if cls is not K.BalluffMasterDriver:
            return self.fake(env)
        # a Balluff master: its vendor ID, and its web server at port 80
        fake = self.fake(env, vendorId=888, deviceId=5329730)
        route_http(env.monkeypatch, {A: env.closing(BalluffWeb())})
        return fake

    def prepare(self, base, fake):
        base._udpport = fake.peer.port


class TmgUsb(Usb):
    name = "TMG-USB"
    vendor = b"Fake Vendor"

    def fake(self, env):
        peer = env.closing(TmgUsbMaster())
        fake = TmgMasterModel(peer)
        fake.usb = True
        return self.listed(env, fake, peer.path)


class IfmIp(Family):
    name = "ifm-IP"
    vendor = b"ifm electronic gmbh\0\0"
    figure = "receiveDuration"
    base_options = {"interfaces": LOOPBACK}
    master_options = {"eventCheckPeriod": 0}

    def fake(self, env):
        return env.closing(IfmHttpMaster())

    def prepare(self, base, fake):
        # its push listener on a free port (test processes run side by side)
        base.refreshOptions({"eventListenerPort": free_tcp_port()})

    def discover(self, base, fake):
        # the fake's address names its port: not an IP address alone
        return base.discover(fake.address, {"addrCheck": False})


class TurckIp(Family):
    name = "Turck-IP"
    vendor = b"Turck"
    # the discovery by broadcast collects answers for udpTimeout
    base_options = {"interfaces": LOOPBACK, "udpTimeout": DISCOVERY_WAIT, "discoverRetries": 1}
    master_options = {"activatePorts": "off", "eventCollectionSize": 0,
                      "tcpTimeout": ANSWER_LIMIT}

    def fake(self, env):
        objects = master_objects(4, blocks=[port_block(0x00)] + [port_block(0x34)] * 3,
                                 idents={0: SENSOR_IDENT})
        tcp = env.closing(TurckTcpMaster(A, 58554, objects, {37: MAC},
                                         keep=[bytes.fromhex("39 10 44")]))
        tcp.params.update({(0, 0, 0): SENSOR_PAGE1, (0, 16, 0): self.vendor})
        tcp.discovery = env.closing(TurckUdpMaster(A, free_port([A])))
        tcp.address = A
        bind_free_port(env.monkeypatch, K.TurckIpBaseDriver)
        quick_driver_time(env.monkeypatch)
        return tcp

    def prepare(self, base, fake):
        base._udpport = fake.discovery.port

    def discover(self, base, fake):
        (found,) = [m for m in base.discover() if m.address == A]
        return found


class Iq2Ip(Family):
    name = "IQ2-IP"
    vendor = b"IQ2 Fake Vendor"
    base_options = {"interfaces": LOOPBACK}
    master_options = {"eventCheckPeriod": 0, "tcpTimeout": ANSWER_LIMIT}

    def fake(self, env):
        fake = env.closing(Iq2TcpMaster(A, 10001, pdIn=b"\x07\x01"))
        fake.discovery = env.closing(Iq2Discovery(A))
        fake.address = A
        bind_free_port(env.monkeypatch, K.Iq2IpBaseDriver)
        quick_driver_time(env.monkeypatch)
        return fake

    def prepare(self, base, fake):
        base._udpport = fake.discovery.port


class IfmUsb(Usb):
    name = "ifm-USB"
    vendor = b"ifm electronic gmbh\0\0"

    def fake(self, env):
        fake = env.closing(IfmUsbMaster())
        return self.listed(env, fake, fake.path, vid=0x2630, pid=0x1060)


class Iq2Usb(Usb):
    name = "IQ2-USB"
    vendor = b"IQ2 Fake Vendor"

    def fake(self, env):
        fake = env.closing(Iq2UsbMaster(pdIn=b"\x07\x01"))
        return self.listed(env, fake, fake.path, vid=0x1234)


class IoFlyIp(Family):
    name = "ioFly-IP"
    vendor = b"ri-Zid Sensors"
    base_options = {"interfaces": LOOPBACK, "timeout": ANSWER_LIMIT}

    def fake(self, env):
        peer = env.closing(IoFlyUdpMaster(A, free_port([A])))
        bind_free_port(env.monkeypatch, K.IoFlyIpBaseDriver)
        fake = IoFlyMasterModel(peer)
        fake.address = A
        return fake

    def prepare(self, base, fake):
        base._udpport = fake.peer.port

    def before_reads(self, fake):
        # the master's process data in arrives as samples it sends: one
        # comes ahead of the answer to the read
        fake.peer.once(4, lambda request: [sample(b"\x07\x01")] + fake._isdu(request))


class RestIp(Family):
    name = "REST-IP"
    vendor = b"Gateway Works"
    figure = "receiveDuration"
    base_options = {"interfaces": LOOPBACK}
    master_options = {"eventCheckPeriod": 0}

    def fake(self, env):
        fake = env.closing(RestMaster())
        # the master is reached at its own address, port 80
        route_http(env.monkeypatch, {A: fake})
        # the API tables that the base driver reads once per process: read
        # into tables of the test's own, the process's left as they are
        env.monkeypatch.setattr(K.RestCommDriver, "_tree", None)
        env.monkeypatch.setattr(K.RestCommDriver, "_jsonCodes", {})
        return fake

    def address(self, fake):
        return A


class IoFlyBle(Family):
    name = "ioFly-BLE"
    vendor = b"ri-Zid Sensors"

    def fake(self, env):
        fake = IoFlyBleMaster(install(env.monkeypatch), "AA:00:00:00:00:01")
        fake.pdIn = b"\x07\x01"
        return fake

    def discover(self, base, fake):
        (found,) = base.discover()
        return found


FAMILIES = {f.name: f for f in (Sim(), TmgUsb(), IfmUsb(), Iq2Usb(), TmgIp(), IfmIp(),
                                TurckIp(), RestIp(), Iq2Ip(), IoFlyIp(), IoFlyBle())}


@pytest.fixture
def env(monkeypatch, frontend, driver_registry):
    """The front end and a registry of the test's own; what the test made
    through ``env`` ended after it."""
    e = Surroundings(monkeypatch)
    yield e
    e.end()


def open_base(entry, env, fake):
    """The entry's base driver with its family's options, prepared for the
    family's fake ``fake``; closed at the test's end if still open."""
    family = FAMILIES[entry.driverName()]
    base = env.closing(entry.getBaseDriverType()(options=dict(family.base_options)),
                       lambda b: b._active and b.close())
    family.prepare(base, fake)
    return base


def connected_device(entry, env):
    """The steps of a front end up to a connected device driver on port 0 of
    the entry's fake master: (fake, base driver, discovered record, master,
    device driver)."""
    family = FAMILIES[entry.driverName()]
    fake = family.fake(env)
    base = open_base(entry, env, fake)
    found = family.discover(base, fake)
    assert isinstance(found, KB.IoddMasterBridge) and found.address == family.address(fake)
    # the master of the record, also where the discovery left the driver it
    # asked the master through
    master = base.getMaster(found, dict(family.master_options))
    master.connect(dict(family.master_options))
    assert master.connected()
    iodd = family.iodd(fake)
    dev = family.device(entry, master, iodd)
    assert type(dev) is entry
    assert dev.connect(iodd=iodd) is True
    return fake, base, found, master, dev


@pytest.mark.parametrize("entry", K.driverlist, ids=lambda cls: cls.driverName())
def test_every_entry_of_the_driver_list(entry, no_leaks, env):
    name = entry.driverName()
    family = FAMILIES[name]
    stat = KB.IoddBaseDriver.globalStat
    assert isinstance(stat, Brandolt.Statistics) and name in stat._driverNames
    fake, base, found, master, dev = connected_device(entry, env)
    registry = KB.IoddBaseDriver.commonDrivers
    family.before_reads(fake)
    counted = getattr(stat, family.figure)[name, master.address]
    before = counted[0].count if 0 in counted else 0
    assert bytes(dev.read(16)) == family.vendor
    # the read is counted under the driver's name, the master and the port
    assert counted[0].count == before + 1
    assert isinstance(dev.readProcessData(), (bytes, bytearray))
    dev.disconnect()
    if master.connected():          # a one-port master goes with its device
        master.disconnect()
    base.close()
    assert not base._active and not registry.checkMasterDriver(found.address)


IP_DEVICE_DRIVERS = [e for e in K.driverlist if e is not K.Sim and not issubclass(e, K.UsbSerial)]


@pytest.mark.parametrize("entry", IP_DEVICE_DRIVERS, ids=lambda cls: cls.driverName())
def test_registry_refusals_of_an_ip_device_driver(entry, env):
    """A front end catches DriverException with the registry's texts: a
    connect of a port another driver holds, a disconnect of a driver that
    does not hold its port, a second disconnect. The holder's registration
    stays."""
    fake, base, found, master, dev = connected_device(entry, env)
    address = found.address
    registry = KB.IoddBaseDriver.commonDrivers
    family = FAMILIES[entry.driverName()]
    other = family.device(entry, master, family.iodd(fake))
    with pytest.raises(Brandolt.DriverException,
                       match=rf"^Master {re.escape(address)} has already active port 0\.$"):
        other.connect()
    with pytest.raises(Brandolt.DriverException,
                       match=rf"^Port 0 not available for {re.escape(address)}\.$"):
        other.disconnect()
    assert registry.getPorts(address) == {0: dev} and dev.connected()
    dev.disconnect()
    # no port of the master is registered any more
    with pytest.raises(Brandolt.DriverException,
                       match=rf"^Cannot access port for inactive {re.escape(address)}\.$"):
        dev.disconnect()
    assert not dev.connected()
    if master.connected():          # a one-port master goes with its device
        master.disconnect()
    base.close()


def master_classes():
    """Every master class a base driver of the list makes: the class its
    entry names and the classes of the vendor module derived from it."""
    for entry in K.driverlist:
        named = entry.getMasterDriverType()
        variants = [c for c in vars(K).values()
                    if isinstance(c, type) and issubclass(c, named) and c is not named]
        for cls in [named] + variants:
            yield pytest.param(entry, cls, id=cls.__name__)


@pytest.mark.parametrize("given", [(), (None,)], ids=["options left out", "options None"])
@pytest.mark.parametrize("entry, cls", list(master_classes()))
def test_master_classes_take_no_options(entry, cls, given, no_leaks, env):
    """options=None means no options for every master class: made with its
    base driver and address alone, or with None, it contacts its master,
    and stays unconnected."""
    family = FAMILIES[entry.driverName()]
    fake = family.fake_of(env, cls)
    base = open_base(entry, env, fake)
    address = family.address(fake)
    master = cls(base, address, *given)
    assert type(master) is cls and master.address == address
    assert not master.connected()
    base.close()
