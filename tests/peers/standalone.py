"""Every family's fake master as a script starts it, without pytest's
fixtures: ``fake_master(family)`` starts the fake of the family (a base
driver's name, or "Balluff") and answers a ``FakeMaster``, a context
manager that stops it again, with what a script hands the drivers.

``FakeMaster``:

- ``driverName``: the base driver to open; ``options``: its options;
- ``discovery``: the arguments of the base driver's ``discover`` that find
  the fake master;
- ``address``: the master's address (an IP address, a serial port, a
  Bluetooth address) for ``getMaster``; ``masterOptions``: the master's
  options;
- ``port``: the port of the fake's device, which answers its vendor name
  (``vendorName``) at index 16;
- ``deviceDriver(master, iodd)``: a device driver of that device for the
  front end's per-device object ``iodd`` (not yet connected);
- ``events``: whether the family's masters hand events to call-backs;
  ``raiseEvent(code)``: the device reports the event ``code`` (a warning
  appearing), which the master's event polling brings to the call-backs
  registered for ``port``;
- ``dataStorage``: whether the fake answers the master's data-storage
  read (``getDataStorage(port)``);
- ``peer``: the fake master itself, for more of its scripts;
- ``close()``: stops the fake and takes back what it put in place of the
  host's own (a serial port listing, the Bluetooth LE library's classes,
  the HTTP pools' routes, the base driver's fixed local port).

A fake that listens at its family's fixed UDP ports does so at a loopback
address of its own (``fakes.network.free_loopback_host``); one of a fixed
TCP port takes the connections the script makes to that port of the
address (on a free port of its own, ``peers.scripted.TcpPeer``); and a base
driver of a family that binds a fixed local port binds a free one while the
fake runs (``fakes.tmg_link.bind_free_port``), so that scripts and test runs
beside each other keep apart.
"""

import pytest
import serial.tools.list_ports

from fakes.ble import install
from fakes.lifetime import Surroundings
from fakes.network import free_loopback_host, route_http
from fakes.tmg_link import bind_free_port
from fakes.usb_vendor import port_record
from peers.balluff_web import BalluffWeb
from peers.ifm_http import IfmHttpMaster
from peers.ifm_usb import IfmUsbMaster
from peers.iofly_ble import IoFlyBleMaster
from peers.iofly_udp import PORT as IOFLY_PORT, IoFlyMasterModel, IoFlyUdpMaster
from peers.iq2_tcp import DISCOVERY_PORT as IQ2_DISCOVERY, PORT as IQ2_PORT, Iq2Discovery, \
    Iq2TcpMaster
from peers.iq2_usb import Iq2UsbMaster
from peers.rest_master import RestMaster, event
from peers.tmg_udp import PORT as TMG_PORT, TmgDsMasterModel, TmgUdpMaster, ds_image, frame
from peers.tmg_usb import TmgUsbMaster
from peers.turck_tcp import HISTORY, MAC, PORT as TURCK_PORT, PORT_CONFIG, SENSOR_IDENT, \
    SENSOR_PAGE1, TurckTcpMaster, history, master_objects, port_block
from peers.turck_udp import PORT as TURCK_DISCOVERY, TurckUdpMaster
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import Korvane

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
# A device event appearing, of type warning, from the device, as the raw
# event of the TMG and ifm masters: instance, mode and type octets, 00, the
# master flag, the code low octet first.
WARNING_APPEARS = bytes([0x00, 0xC0, 0x20, 0x00, 0x00])
# The IO-Link event qualifier of the same: appears, warning, device,
# instance application.
QUALIFIER = 0xE4
# A data-storage image of the ports that keep one: the device's parameter
# 0x40 (the TMG and ifm masters).
DS_ENTRIES = [(0x40, 0, b"\x02\x58")]


class FakeMaster(Surroundings):
    """A family's fake master started for a script (see the module text)."""

    driverName = None
    options = None
    masterOptions = None
    discovery = ()
    port = 0
    vendorName = None
    events = True
    dataStorage = False

    def __init__(self):
        super().__init__(pytest.MonkeyPatch())
        self.peer = None
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        raise NotImplementedError

    def deviceDriver(self, master, iodd):
        return type(master).getDriverType()(master, self.port, iodd)

    def raiseEvent(self, code):
        raise NotImplementedError("the %s masters hand no events to call-backs"
                                  % self.driverName)

    def close(self):
        try:
            self.end()
        finally:
            self.monkeypatch.undo()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def own_address(self, base, udp=(), tcp=()):
        """The fake's ``address``, where discovery asks it: a loopback address
        of its own at which its family's fixed UDP ports ``udp`` and TCP
        ports ``tcp`` are free; base drivers of class ``base`` bind a free
        local port instead of their fixed one while the fake runs."""
        self.address = free_loopback_host(udp, tcp)
        self.discovery = (self.address,)
        bind_free_port(self.monkeypatch, base)

    def routed_address(self, peer):
        """The fake's ``address``, where discovery asks it: a loopback address
        of its own, whose HTTP requests (port 80) the HTTP pools send to
        ``peer``, an HTTP fake (``fakes.network.route_http``)."""
        self.address = free_loopback_host()
        self.discovery = (self.address,)
        route_http(self.monkeypatch, {self.address: peer})

    def serial_port(self, path, **ids):
        """The host lists ``path`` as its one serial port, a USB port of
        the ids given (``fakes.usb_vendor.port_record``)."""
        self.monkeypatch.setattr(serial.tools.list_ports, "comports",
                                 lambda include_links=False: [port_record(path, **ids)])


class Sim(FakeMaster):
    """The simulator: no fake, the package's own simulated master; its
    device is a simulated one, plugged in by ``deviceDriver``."""

    driverName = "Sim"
    address = "sim"
    vendorName = b"Velmora"
    dataStorage = True

    def start(self):
        self.device = None

    def deviceDriver(self, master, iodd):
        self.device = master.createSimDevice(self.port, iodd)
        return self.device

    def raiseEvent(self, code):
        self.device.triggerEvent(code, Korvane.EventType.WARNING, Korvane.EventMode.APPEARED,
                                 Korvane.EventSource.DEVICE)


class Tmg(FakeMaster):
    """A TMG master with a device on each of its two ports, keeping a
    data-storage image of port 0 (``TmgDsMasterModel``)."""

    vendorName = b"Fake Vendor"
    dataStorage = True
    model = {}

    def with_model(self, peer):
        self.peer = TmgDsMasterModel(peer, **self.model)
        device = self.peer.devices[self.port]
        self.peer.dsImages[self.port] = ds_image(device.vendorId, device.deviceId, 0x2A,
                                                  DS_ENTRIES)

    def event_frame(self, code):
        return frame(0x04, self.port, WARNING_APPEARS + code.to_bytes(2, "little"))

    def raiseEvent(self, code):
        # sent before the master's next answer: the master driver polls
        # after a second without a receive
        self.peer.unasked.append(self.event_frame(code))


class TmgIp(Tmg):
    driverName = "TMG-IP"
    options = {"interfaces": LOOPBACK}

    def start(self):
        self.own_address(K.TmgIpBaseDriver, udp=[TMG_PORT])
        self.with_model(self.closing(TmgUdpMaster(self.address, TMG_PORT)))


class Balluff(TmgIp):
    """A TMG-IP master of vendor ID 888, a Balluff master, with its web
    server, which the HTTP pools reach at the master's address."""

    model = {"vendorId": 888, "deviceId": 5329730}

    def start(self):
        super().start()
        self.web = self.closing(BalluffWeb())
        route_http(self.monkeypatch, {self.address: self.web})


class TmgUsb(Tmg):
    driverName = "TMG-USB"

    def start(self):
        peer = self.closing(TmgUsbMaster())
        self.with_model(peer)
        self.peer.usb = True
        self.address = peer.path
        self.serial_port(peer.path)

    def raiseEvent(self, code):
        # written on the line at once, as a master writes its events
        self.peer.peer.write(self.event_frame(code))


class TurckIp(FakeMaster):
    """A Turck master of four ports, a device on port 0, answering the
    discovery at its address (``peers.turck_udp``)."""

    driverName = "Turck-IP"
    options = {"interfaces": LOOPBACK}
    masterOptions = {"activatePorts": "off"}
    vendorName = b"Turck"

    def start(self):
        self.own_address(K.TurckIpBaseDriver, udp=[TURCK_DISCOVERY], tcp=[TURCK_PORT])
        mac = ":".join("%02x" % b for b in MAC)
        # the driver asks the host's neighbour table for the MAC address of
        # an address it is to discover; a loopback address has none: it is
        # given
        self.discovery = (self.address, {"mac": mac})
        objects = master_objects(4, blocks=[port_block(0x00)] + [port_block(0x34)] * 3,
                                 idents={0: SENSOR_IDENT})
        self.peer = self.closing(TurckTcpMaster(self.address, TURCK_PORT, objects, {37: MAC},
                                                keep=[PORT_CONFIG]))
        self.peer.params.update({(0, 0, 0): SENSOR_PAGE1, (0, 16, 0): self.vendorName})
        self.closing(TurckUdpMaster(self.address, mac=mac))
        self._history = []

    def raiseEvent(self, code):
        # a new entry of the master's event history, which its event poll reads
        self._history.append((len(self._history) + 1, self.port, QUALIFIER, code))
        self.peer.objects[(HISTORY, 0)] = history(self._history)


class RestIp(FakeMaster):
    """A master with the IO-Link REST API, which the HTTP pools reach at
    its address."""

    driverName = "REST-IP"
    options = {"interfaces": LOOPBACK}
    vendorName = b"Gateway Works"
    dataStorage = True

    def start(self):
        self.peer = self.closing(RestMaster())
        self.routed_address(self.peer)

    def raiseEvent(self, code):
        self.peer.events.insert(0, event(self.port, code, severity="WARNING",
                                         count=len(self.peer.events)))


class Iq2(FakeMaster):
    vendorName = b"IQ2 Fake Vendor"

    def raiseEvent(self, code):
        # the raw event: an octet, the code (high octet first), the qualifier
        self.peer.model.events.append(bytes([0]) + code.to_bytes(2, "big") + bytes([QUALIFIER]))


class Iq2Ip(Iq2):
    driverName = "IQ2-IP"
    options = {"interfaces": LOOPBACK}

    def start(self):
        self.own_address(K.Iq2IpBaseDriver, udp=[IQ2_DISCOVERY], tcp=[IQ2_PORT])
        self.peer = self.closing(Iq2TcpMaster(self.address, IQ2_PORT))
        self.closing(Iq2Discovery(self.address, IQ2_DISCOVERY))


class Iq2Usb(Iq2):
    driverName = "IQ2-USB"

    def start(self):
        self.peer = self.closing(Iq2UsbMaster())
        self.address = self.peer.path
        self.serial_port(self.address, vid=0x1234)


class Ifm(FakeMaster):
    """An ifm master of four ports with a device on each, keeping a
    data-storage image of port 0; its events are polled."""

    vendorName = b"ifm electronic gmbh\0\0"
    dataStorage = True

    def with_core(self, peer):
        self.peer = self.closing(peer)
        self.peer.core.ds[self.port + 1] = ds_image(310, 1025, 0x2A, DS_ENTRIES)

    def raiseEvent(self, code):
        point = "/iolinkmaster/port[%d]/iolinkdevice/iolinkevent" % (self.port + 1)
        self.peer.core.values[point] = (WARNING_APPEARS + code.to_bytes(2, "little")).hex()


class IfmIp(Ifm):
    driverName = "ifm-IP"
    # no push receiver (it would listen on the fixed TCP port 8080): the
    # master polls its events
    options = {"interfaces": LOOPBACK, "eventListenerPort": 0}

    def start(self):
        self.with_core(IfmHttpMaster())
        self.routed_address(self.peer)


class IfmUsb(Ifm):
    driverName = "ifm-USB"

    def start(self):
        self.with_core(IfmUsbMaster())
        self.address = self.peer.path
        self.serial_port(self.address, vid=0x2630, pid=0x1060)


class IoFly(FakeMaster):
    vendorName = b"ri-Zid Sensors"
    events = False


class IoFlyIp(IoFly):
    driverName = "ioFly-IP"
    options = {"interfaces": LOOPBACK}

    def start(self):
        self.own_address(K.IoFlyIpBaseDriver, udp=[IOFLY_PORT])
        self.peer = IoFlyMasterModel(self.closing(IoFlyUdpMaster(self.address, IOFLY_PORT)))


class IoFlyBle(IoFly):
    driverName = "ioFly-BLE"
    address = "AA:00:00:00:00:01"

    def start(self):
        self.peer = self.closing(IoFlyBleMaster(install(self.monkeypatch), self.address))


FAMILIES = {"Sim": Sim, "TMG-IP": TmgIp, "Balluff": Balluff, "TMG-USB": TmgUsb,
            "Turck-IP": TurckIp, "REST-IP": RestIp, "IQ2-IP": Iq2Ip, "IQ2-USB": Iq2Usb,
            "ifm-IP": IfmIp, "ifm-USB": IfmUsb, "ioFly-IP": IoFlyIp, "ioFly-BLE": IoFlyBle}


def fake_master(family):
    """The fake master of ``family`` (a key of ``FAMILIES``), started."""
    return FAMILIES[family]()
