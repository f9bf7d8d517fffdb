"""The IQ2 device drivers: Iq2Ip on the TCP fake and Iq2UsbSerial on the
pseudo-terminal fake: construction, connect, ISDU access, disconnect, the
link time-out and the text form."""

import json

import pytest

from fakes.frontend import FakeIodd
from fakes.lifetime import disconnect
from velmora.base import Brandolt
from velmora.base._Korvane import Iq2Ip, Iq2UsbSerial, Iq2UsbSerialMasterDriver

A = "127.0.0.2"


@pytest.fixture
def operating(master, peer):
    peer.model.state = 3
    master._portModes[0] = master.getPortMode(0)
    peer.requests.clear()
    return master


@pytest.fixture
def device(operating):
    d = Iq2Ip(operating, 0, FakeIodd(address=A, port=0))
    yield d
    if d.connected():
        d.disconnect()


def test_ip_device_connects_and_reads(device, peer, quick, driver_registry):
    assert device.connect() is True and device.connected()
    assert driver_registry.getPortDriver(A, 0) is device
    assert (device.vendorId, device.deviceId) == (0x0310, 0x020304)
    assert device.read(16) == b"IQ2 Fake Vendor"
    assert device.write(0x40, 0, b"\x05") == 0
    with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
        device.setWriteProcessDataValid(True)
    assert peer.model.objects[(0x40, 0)] == b"\x05"
    device.disconnect()
    assert not device.connected() and not driver_registry.checkActivePorts(A, 0)


def test_ip_device_needs_a_connected_master(make_master, peer, quick):
    m = make_master()
    with pytest.raises(Brandolt.MasterNotConnectedException):
        Iq2Ip(m, 0, None)


def test_ip_device_not_connected(device, peer):
    with pytest.raises(Brandolt.NotConnectedException):
        device.read(16)
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Cannot access port for inactive 127\.0\.0\.2\.$"):
        device.disconnect()
    assert peer.sent() == []


def test_ip_device_disconnect_leaves_another_drivers_port(device, operating, quick,
                                                          driver_registry):
    holder = Iq2Ip(operating, 0, None)
    holder.connect()
    device._connected = True
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Port 0 not available for 127\.0\.0\.2\.$"):
        device.disconnect()
    assert driver_registry.getPortDriver(A, 0) is holder
    device._connected = False
    holder.disconnect()


# below, at and above the master's own time-out
@pytest.mark.parametrize("asked, raised", [(-0.2, 0), (0, 0), (0.2, 0.2)])
def test_ip_device_raises_the_link_time_out(device, operating, quick, asked, raised):
    given = operating.tcpTimeout
    device._updateTimeout(given + asked)
    assert operating.tcpTimeout == given + raised
    assert operating.sock.gettimeout() == given + raised
    assert operating.getMasterInfo()["Serial Number"] == "A1B2"


def test_ip_device_connect_raises_the_time_out_by_the_cycle_time(device, operating, quick):
    # page 1 of the fake: master cycle time 0x0A (1 ms): 0.232 s, below the
    # master's own time-out
    given = operating.tcpTimeout
    device.connect()
    assert operating.tcpTimeout == given


def test_ip_device_text_form(device, operating, quick, described_indexes):
    device.connect()
    body = json.loads(repr(device))["IoddDriver"]
    assert (body["address"], body["port"], body["mode"], body["connected"]) == \
        (A, 0, "OPERATE", True)
    assert body["deviceInfo"]["vendorName"] == "IQ2 Fake Vendor"
    operating.baseDrv.close()
    assert json.loads(repr(device)) == {"IoddDriver": "invalid"}


def test_ip_device_text_form_while_the_lock_is_held(device, peer):
    with device.master._threadLock:
        body = json.loads(repr(device))["IoddDriver"]
    assert body["deviceInfo"] == "undefined"
    assert peer.sent() == []


def test_usb_device_connects_and_reads(usb_peer, make_usb_master, quick):
    usb_peer.model.state = 0
    m = make_usb_master(usb_peer.path, connect=True)
    d = Iq2UsbSerial(m, 0, FakeIodd(port=0))
    assert d.connect({"activatePorts": "on"}) is True
    assert d.read(16) == b"IQ2 Fake Vendor"
    with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
        d.setWriteProcessDataValid(True)
    assert Iq2UsbSerial.getMasterDriverType() is Iq2UsbSerialMasterDriver
    d.disconnect()
