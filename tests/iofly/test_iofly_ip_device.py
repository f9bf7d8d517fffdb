"""IoFlyIp, the device driver on an ioFly master over UDP (fake master at
127.0.0.2)."""

import pytest

from fakes.frontend import FakeIodd
from iofly.conftest import A
from velmora.base import Brandolt
from velmora.base._Korvane import IoFlyIp


@pytest.fixture
def base(udp):
    return udp.base()


@pytest.fixture
def master(udp, base):
    return base.getMaster(A, None, True)


@pytest.fixture
def device(master):
    d = IoFlyIp(master, 0, FakeIodd())
    d.connect()
    return d


def test_a_device_needs_a_connected_master(base):
    m = base.getMaster(A)
    with pytest.raises(Brandolt.MasterNotConnectedException):
        IoFlyIp(m, 0, FakeIodd())


def test_connect_read_and_disconnect(udp, base, master, device):
    assert device.connected()
    assert base.commonDrivers.getPortDriver(A, 0) is device
    assert device.read(0x10) == b"ri-Zid Sensors"
    device.disconnect()
    assert not device.connected() and not master.connected()
    assert not base.commonDrivers.checkActiveMasterDriver(A)


def test_a_device_cycle_time_raises_the_base_drivers_time_out(udp):
    # a time-out below the one the device's cycle time asks for (and one the
    # fake's answers meet on a loaded machine)
    base = udp.base(timeout=2.0)
    # master cycle time 20 ms (octet 1); the master's own 1 ms (octet 2)
    udp.a.page = udp.a.page[:1] + b"\x62\x0a" + udp.a.page[3:]
    m = base.getMaster(A, None, True)
    before = dict(base.__dict__)
    IoFlyIp(m, 0, FakeIodd()).connect()
    assert base._udpTimeout == pytest.approx(4.64)
    assert base._udp.gettimeout() == pytest.approx(4.64)
    # only the time-out changed: the base driver's other options stay
    assert {k: v for k, v in base.__dict__.items() if k != "_udpTimeout"
            and v is not before.get(k)} == {}


@pytest.mark.parametrize("call, refusal", [
    (lambda d: d.read(0x10), Brandolt.NotConnectedException),
    (lambda d: d.write(0x10, 0, b"x"), Brandolt.NotConnectedException),
    (lambda d: d.setWriteProcessDataValid(True), Brandolt.NotConnectedException),
    # the registry's refusal: the port is not this driver's
    (lambda d: d.disconnect(), Brandolt.DriverException),
], ids=["read", "write", "pd valid", "disconnect"])
def test_a_driver_not_connected_is_refused_before_anything_is_touched(udp, master, call,
                                                                       refusal):
    other = IoFlyIp(master, 0, FakeIodd())
    other.connect()
    d = IoFlyIp(master, 0, FakeIodd())
    udp.peer(A).requests.clear()
    with pytest.raises(refusal):
        call(d)
    assert udp.peer(A).requests == []
    assert master.connected()
    assert master.baseDrv.commonDrivers.getPortDriver(A, 0) is other


def test_a_port_another_driver_holds_is_refused(udp, master, device):
    thief = IoFlyIp(master, 0, FakeIodd())
    udp.peer(A).requests.clear()
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Master 127\.0\.0\.2 has already active port 0\.$"):
        thief.connect()
    thief._connected = True       # a driver that believes it is connected
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Port 0 not available for 127\.0\.0\.2\.$"):
        thief.disconnect()
    assert udp.peer(A).requests == []
    assert master.baseDrv.commonDrivers.getPortDriver(A, 0) is device


def test_disconnect_clears_the_driver_also_when_the_masters_disconnect_fails(master, device):
    def fails():
        raise OSError("network is unreachable")

    master.disconnect = fails
    with pytest.raises(OSError):
        device.disconnect()
    assert not device.connected() and device._connectediodd is None
    del master.disconnect


def test_a_forced_master_disconnect_takes_its_device_along(base, master, device):
    master.disconnect(force=True)
    assert not device.connected() and not master.connected()
    assert not base.commonDrivers.checkActiveMasterDriver(A)


def test_process_data_guards_and_events(base, master, device):
    device.pdInByteLength = 0
    with pytest.raises(Brandolt.DriverException, match="^Process data in is not available.$"):
        device.readProcessData()
    with pytest.raises(Brandolt.NotImplementedYet):
        device.readEvent()


def test_text_form(master, device):
    import json

    body = json.loads(repr(device))["IoddDriver"]
    assert (body["address"], body["port"], body["mode"], body["connected"]) == (
        A, 0, "OPERATE", True)
    assert body["masterInfo"]["Product Name"] == "ioFly M1"
