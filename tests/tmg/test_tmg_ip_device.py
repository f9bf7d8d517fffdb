"""The TMG-IP device driver on a fake TMG master over loopback UDP: its
life cycle (construction, connect, disconnect), the forwarding of its
operations to the master, the link time-out it raises and its text form."""

import json

import pytest

from fakes.frontend import FakeIodd
from fakes.lifetime import disconnect
from peers.tmg_udp import hexframe
from velmora.base import Brandolt
from velmora.base._Korvane import TmgIp, TmgIpBaseDriver, TmgIpMasterDriver

A = "127.0.0.2"  # the fake master (conftest)


@pytest.fixture
def master(base, model, driver_registry):
    fake = model(A)
    m = TmgIpMasterDriver(base, A, {"eventCheckPeriod": 0}, True)
    m.fake = fake
    yield m
    disconnect(m)


@pytest.fixture
def device(master):
    return TmgIp(master, 1, FakeIodd(address=A, port=1))


def test_class():
    assert TmgIp.__doc__ == "TMG IP driver."
    assert [c.__name__ for c in TmgIp.__mro__[1:-1]] == ["CommonDrv", "Korvane"]
    assert TmgIp.driverName() == "TMG-IP"
    assert (TmgIp.getBaseDriverType(), TmgIp.getMasterDriverType()) == (TmgIpBaseDriver,
                                                                       TmgIpMasterDriver)


def test_needs_a_connected_master(base, model, driver_registry):
    model(A)
    m = TmgIpMasterDriver(base, A)                 # contacted, then closed again
    with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
        TmgIp(m, 0, None)


def test_life_cycle(device, master, driver_registry):
    assert device.connected() is False
    with pytest.raises(Brandolt.NotConnectedException, match="^not connected$"):
        device.read(16)
    iodd = FakeIodd(address=A, port=1)
    assert device.connect(iodd=iodd) is True
    assert device._connectediodd is iodd
    assert driver_registry.getPorts(A) == {1: device}
    assert device.stat.drvConnectDuration.count == 1
    assert (device.vendorId, device.pdInByteLength, device.pdOutByteLength) == (0x0310, 2, 1)
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Master 127\.0\.0\.2 has already active port 1\.$"):
        device.connect()
    assert driver_registry.getPorts(A) == {1: device}
    device.disconnect()
    assert (device.connected(), device._connectediodd) == (False, None)
    assert driver_registry.getPorts(A) == {}
    with pytest.raises(Brandolt.NotConnectedException):
        device.write(0x18, 0, b"x")
    device.connect()                               # again
    assert device.connected()


def test_a_stale_driver_never_releases_a_live_one(master, driver_registry):
    stale = TmgIp(master, 1, None)
    stale.connect()
    stale.disconnect()
    live = TmgIp(master, 1, None)
    live.connect()
    for believes in (False, True):  # also a driver that believes it is connected
        stale._connected = believes
        with pytest.raises(Brandolt.DriverException,
                           match=r"^Port 1 not available for 127\.0\.0\.2\.$"):
            stale.disconnect()
    assert driver_registry.getPorts(A) == {1: live}
    live.disconnect()


def test_connect_of_an_absent_device(master):
    master.fake.devices.pop(0)
    with pytest.raises(Brandolt.DriverException, match="^Device not found: "):
        TmgIp(master, 0, None).connect()


def test_forwarding(device, master):
    peer = master.fake.peer
    device.connect()
    count = len(peer.requests)
    exchanges = device.stat.sendReceiveDuration.count
    assert device.write(0x18, 0, b"ab") == 0
    assert device.read(0x18) == b"ab"
    device.setWriteProcessDataValid(False)
    assert peer.requests[count:] == [hexframe("0B 00 02 03 01 18 00 00 02 61 62"),
                                     hexframe("08 00 02 02 01 18 00 00"),
                                     hexframe("07 00 02 01 01 00 07")]
    assert device.stat is master._getStat(1)
    assert device.stat.sendReceiveDuration.count == exchanges + 3


def test_time_out_raised_for_slow_devices_only(device, master, base):
    interfaces = base._addresses
    base._udpTimeout = 0.2                         # the link's time-out, on its socket
    base.setUdpTimeout(None)
    device._updateTimeout(0.1)                     # below the link's 0.2 s
    assert (base._udpTimeout, base._udp.gettimeout()) == (0.2, 0.2)
    device._updateTimeout(0.9)
    assert (base._udpTimeout, base._udp.gettimeout()) == (0.9, 0.9)
    assert base._addresses == interfaces           # the chosen interfaces stay


def test_text_form(device):
    device.connect()
    body = json.loads(device.__repr__())["IoddDriver"]
    assert list(body) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                          "deviceInfo"]
    assert (body["address"], body["port"], body["mode"], body["connected"]) == (
        A, 1, "OPERATE", True)
    assert body["deviceInfo"]["vendorName"] == "Fake Vendor"
    assert body["driverInfo"]["name"] == "TMG-IP"


def test_text_form_while_the_master_is_busy(device, master):
    master._masterInfo = None
    count = len(master.fake.peer.requests)
    with master._threadLock:
        body = json.loads(device.__repr__())["IoddDriver"]
    assert (body["masterInfo"], body["deviceInfo"]) == ("undefined", "undefined")
    assert master.fake.peer.requests[count:] == []


def test_text_form_of_an_invalid_driver(device, monkeypatch):
    monkeypatch.setattr(device.master.baseDrv, "_active", False)
    assert device.__repr__() == json.dumps({"IoddDriver": "invalid"}, indent=4)


def test_a_driver_not_holding_its_port_is_refused_before_the_port_is_touched(
        device, master, driver_registry):
    device.connect()
    other = TmgIp(master, 1, FakeIodd(address=A, port=1))
    sent = len(master.fake.peer.requests)
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Port 1 not available for 127\.0\.0\.2\.$"):
        other.disconnect({"disconnectPortMode": "INACTIVE"})
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Master 127\.0\.0\.2 has already active port 1\.$"):
        other.connect()
    assert len(master.fake.peer.requests) == sent
    assert driver_registry.getPorts(A) == {1: device}
