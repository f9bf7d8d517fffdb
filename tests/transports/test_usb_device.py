"""The USB serial device driver against a fake master on a pseudo-terminal:
connect with its port mode and the master's read time-out raised from the
device's cycle time, disconnect (also after the master lost its port),
parameter reads and writes, and the JSON text form."""

import json
import os

import pytest

from fakes.frontend import FakeIodd
from fakes.threads import held_by_another_thread
from fakes.usb_vendor import CONFIGURE, ISDU_READ, PORT_CONFIG, UsbVendorDevice
from peers.usb_master import page1
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

pytestmark = [
    pytest.mark.skipif(not hasattr(os, "openpty") or not os.path.isdir("/proc/self/fd"),
                       reason="pseudo-terminals and /proc needed"),
    pytest.mark.usefixtures("usb", "frontend"),
]

Mode = K.IoddMasterDriver.Mode
INACTIVE, PREOPERATE, OPERATE = 0, 6, 8


@pytest.fixture
def connected_master(make_master):
    """A connected master whose port 1 is inactive; the requests of the
    connect are forgotten."""
    master, peer = make_master(modes=[OPERATE, INACTIVE, OPERATE, OPERATE])
    master.connect()
    assert peer.settle()
    peer.requests.clear()
    master.calls.clear()
    return master, peer


@pytest.fixture
def device(connected_master):
    master, peer = connected_master
    iodd = FakeIodd(address=master.address, port=1)
    return UsbVendorDevice(master, 1, iodd), iodd


def test_connect_sets_operate_and_raises_the_masters_timeout(
        connected_master, device, pauses, registry):
    master, peer = connected_master
    dev, iodd = device
    assert dev.connect(None, iodd) is True

    assert peer.commands() == [PORT_CONFIG, CONFIGURE, ISDU_READ]
    assert peer.modes[1] == OPERATE and pauses == [0.1]
    # 10 ms master cycle x 232
    assert master._timeout == pytest.approx(2.32) and master.handle.timeout == master._timeout
    assert (dev.vendorId, dev.deviceId, dev.pdInByteLength, dev.pdOutByteLength) == \
        (0x0123, 0x045678, 3, 2)
    assert registry.getPortDriver(master.address, 1) is dev
    assert dev._connectediodd is iodd and dev.connected()
    assert dev.stat.drvConnectDuration.count == 1


@pytest.mark.parametrize("options, mode, configured", [
    ({"activatePorts": "off"}, INACTIVE, False),
    ({"activatePorts": "ON"}, INACTIVE, False),       # only the exact "on"
    ({"portMode": "preoperate"}, PREOPERATE, True),
    ({"activatePorts": "on", "portMode": "inactive"}, INACTIVE, False),  # already so
])
def test_the_port_mode_follows_the_options(connected_master, device, pauses, options, mode,
                                           configured):
    master, peer = connected_master
    dev, _ = device
    assert dev.connect(options)
    assert peer.modes[1] == mode
    assert (CONFIGURE in peer.commands(), pauses == [0.1]) == (configured, configured)


@pytest.mark.parametrize("cycle, timeout, expected", [
    (0x49, 2.3, 2.32),   # 10 ms: raised
    (0x14, 2.3, 2.3),    # 2 ms gives 0.464 s: left
    (0x49, 4.0, 4.0),    # never lowered
], ids=["10 ms", "2 ms", "longer already"])
def test_a_device_only_ever_raises_the_timeout(connected_master, device, cycle, timeout,
                                               expected):
    master, peer = connected_master
    peer.params[(1, 0, 0)] = page1(cycle_time=cycle)
    master.refreshOptions({"timeout": timeout})
    dev, _ = device
    dev.connect({"activatePorts": "off"})
    assert (master._timeout, master.handle.timeout) == pytest.approx((expected, expected))


def test_an_unknown_port_mode_stops_the_connect_before_anything(connected_master, device,
                                                                registry):
    master, peer = connected_master
    dev, _ = device
    with pytest.raises(ValueError, match="' not defined"):
        dev.connect({"portMode": "turbo"})
    assert peer.commands() == [] and not dev.connected()
    assert registry.getPorts(master.address).get(1) is None


def test_a_connected_device_is_disconnected_first_with_the_same_options(connected_master,
                                                                       device, registry):
    master, peer = connected_master
    dev, iodd = device
    options = {"disconnectPortMode": "inactive"}
    dev.connect(options, iodd)
    peer.requests.clear()
    assert dev.connect(options, iodd)
    # the disconnect set the port inactive, the connect operating again
    configured = [payload for command, payload in peer.requests if command == CONFIGURE]
    assert peer.settle() and configured[0][:2] == bytes([1, INACTIVE])
    assert configured[-1][:2] == bytes([1, OPERATE]) and peer.modes[1] == OPERATE
    assert registry.getPortDriver(master.address, 1) is dev


def test_disconnect_releases_the_port_and_sets_the_disconnect_mode(connected_master, device,
                                                                  registry):
    master, peer = connected_master
    dev, iodd = device
    dev.connect(None, iodd)
    dev.disconnect({"disconnectPortMode": "inactive"})
    assert peer.settle() and peer.modes[1] == INACTIVE
    assert registry.getPorts(master.address).get(1) is None
    assert (dev._connected, dev._connectediodd, dev.connected()) == (False, None, False)
    # a second disconnect changes nothing
    peer.requests.clear()
    assert dev.disconnect({"disconnectPortMode": "operate"}) is None
    assert peer.commands() == []


def test_a_device_whose_master_lost_its_port_is_still_released(connected_master, device,
                                                              registry):
    master, peer = connected_master
    dev, iodd = device
    dev.connect(None, iodd)
    peer.requests.clear()
    port, master.handle = master.handle, None   # the master's line is gone
    try:
        assert not dev.connected()
        dev.disconnect({"disconnectPortMode": "inactive"})
        assert peer.commands() == []
        assert registry.getPorts(master.address).get(1) is None
        assert (dev._connected, dev._connectediodd) == (False, None)
        # the port is free for the device again
        master.handle = port
        assert dev.connect(None, iodd)
    finally:
        master.handle = port


def test_connect_needs_the_masters_port(connected_master, device):
    master, _ = connected_master
    dev, _ = device
    master.disconnect()
    with pytest.raises(Brandolt.MasterNotConnectedException):
        dev.connect()


def test_reads_and_writes_go_to_the_device_on_the_port(connected_master, device):
    master, peer = connected_master
    dev, iodd = device
    with pytest.raises(Brandolt.NotConnectedException, match="^not connected$"):
        dev.read(18)
    with pytest.raises(Brandolt.NotConnectedException):
        dev.write(24, 0, b"tag")
    assert peer.commands() == []

    dev.connect({"activatePorts": "off"}, iodd)
    peer.params[(1, 18, 0)] = b"Sensor"
    assert dev.read(18) == b"Sensor"
    assert dev.read(99, 1) is None                       # the device refuses
    assert dev.write(24, 0, b"tag") == 0 and peer.params[(1, 24, 0)] == b"tag"
    reads = [c[1:] for c in master.calls.of("read")]
    assert reads[-2:] == [(1, 18, 0, dev.stat, iodd, False), (1, 99, 1, dev.stat, iodd, False)]


def test_json_text_of_a_connected_device(connected_master, device):
    master, peer = connected_master
    dev, iodd = device
    dev.connect(None, iodd)
    peer.params[(1, 18, 0)] = b"Sensor"
    text = repr(dev)
    record = json.loads(text)["IoddDriver"]
    assert list(record) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                            "deviceInfo"]
    assert (record["address"], record["port"], record["mode"], record["connected"]) == \
        (master.address, 1, "OPERATE", True)
    assert record["masterInfo"]["Product Name"] == "Test USB Master"
    assert record["driverInfo"]["name"] == "TEST-USB"
    assert record["deviceInfo"] == {"productName": "Sensor"}
    assert text.startswith('{\n    "IoddDriver": {\n        "address"')


def test_json_text_when_the_master_is_busy_failing_or_invalid(connected_master, device,
                                                              monkeypatch):
    master, peer = connected_master
    dev, _ = device
    # another thread holds the master's lock: the master is not asked
    with held_by_another_thread(master._threadLock):
        record = json.loads(repr(dev))["IoddDriver"]
    assert (record["masterInfo"], record["deviceInfo"], record["connected"]) == \
        ("undefined", "undefined", False)
    assert peer.commands() == []

    def no_info():
        raise Brandolt.DriverException("no answer")

    monkeypatch.setattr(master, "getMasterInfo", no_info)
    assert json.loads(repr(dev))["IoddDriver"]["masterInfo"] == "no answer"
    monkeypatch.setattr(master, "isValid", lambda: False)
    assert json.loads(repr(dev)) == {"IoddDriver": "invalid"}
