"""ISDU access and identification of a REST master, and the REST device
driver, against both fake REST masters."""

import array
import json

import numpy
import pytest

from fakes.frontend import FakeIodd
from peers.rest_master import ROOT, RestMaster, document, error, iolink_error
from velmora.base import Brandolt
from velmora.base._Korvane import RestIp, RestIpBaseDriver, RestIpMasterDriver

A = "127.0.0.2"  # the fake masters' address (conftest)
FORMAT = "?format=byteArray"


def param(port, index, sub=0):
    middle = "parameters/%d/" % index + ("subindices/%d/" % sub if sub else "")
    return RestMaster.device_path(port) + middle + "value"


@pytest.fixture
def device(rest_peer, masters):
    """A connected RestIp on port 0 of a master on each fake."""
    dev = RestIp(masters(), 0, FakeIodd(address=A, port=0))
    dev.connect()
    yield dev
    if dev.connected():
        dev.disconnect()


def test_class():
    assert RestIp.driverName() == "REST-IP"
    assert RestIp.getBaseDriverType() is RestIpBaseDriver
    assert RestIp.getMasterDriverType() is RestIpMasterDriver


# ---------------------------------------------------------------------------
# ISDU.
# ---------------------------------------------------------------------------
def test_read_through_the_device_driver(device, rest_peer):
    before = len(rest_peer.requests)
    name = device.read(16)
    method, path, headers, body, _ = rest_peer.requests[before]
    assert (method, path, body) == ("GET", param(0, 16) + FORMAT, b"")
    if type(rest_peer) is RestMaster:
        assert name == b"Gateway Works"
    else:  # the official value example, a bare list
        assert name == bytes([0, 156, 125, 25])
    assert device.stat.receiveDuration.count >= 1


@pytest.mark.parametrize("answer, value", [
    ({"value": [65, 66, 0]}, b"AB\x00"),
    ([65, 66, 0], b"AB\x00"),
    ({"value": []}, b""),
    ([], b""),
])
def test_read_answer_forms(parts_peer, masters, answer, value):
    peer = parts_peer()
    m = masters()
    peer.once(param(2, 24, 3), document(answer))
    assert m.read(2, 24, 3) == value
    assert peer.requests[-1][1] == param(2, 24, 3) + FORMAT


@pytest.mark.parametrize("answer, raised, code, text", [
    (iolink_error(0x8023, "Access denied"), Brandolt.IOLinkException, 0x8023, "Access denied"),
    (iolink_error(0x8011, ""), Brandolt.IOLinkException, 0x8011, "device says no"),
    (error(150, "no"), Brandolt.PermissionDeniedException, 150, None),
    (error(400, "bad"), Brandolt.RequestException, 400, None),
])
def test_read_errors(parts_peer, masters, answer, raised, code, text):
    peer = parts_peer()
    m = masters()
    peer.once(param(0, 16), answer)
    with pytest.raises(raised) as e:
        m.read(0, 16, 0, None, FakeIodd(errorTexts={0x8011: "device says no"}))
    assert type(e.value) is raised and e.value.code == code
    if text:
        assert e.value.message == text


@pytest.mark.parametrize("data", [
    b"\x01\xff", bytearray(b"\x01\xff"), [1, 255], memoryview(b"\x01\xff"),
    array.array("B", [1, 255]), numpy.array([1, 255], dtype=numpy.uint8),
], ids=["bytes", "bytearray", "list", "memoryview", "array", "ndarray"])
def test_write(parts_peer, masters, data):
    peer = parts_peer()
    m = masters()
    assert m.write(1, 24, 0, data, None) == 0
    method, path, _, body, _ = peer.requests[-1]
    assert (method, path, json.loads(body)) == ("POST", param(1, 24), {"value": [1, 255]})
    assert m.read(1, 24) == b"\x01\xff"


def test_write_of_bytes_like_data_through_the_device_driver(device, rest_peer):
    assert device.write(24, 0, memoryview(bytearray(b"\x00\x10"))) == 0
    method, path, _, body, _ = rest_peer.requests[-1]
    assert (method, path, json.loads(body)) == ("POST", param(0, 24), {"value": [0, 16]})


@pytest.mark.parametrize("answer, result", [
    (error(150, "locked"), 150),
    (error(400, "bad"), 400),
])
def test_a_refused_write_returns_the_code(parts_peer, masters, answer, result):
    peer = parts_peer()
    m = masters()
    peer.once(param(0, 24), answer)
    assert m.write(0, 24, 0, b"\x01", None) == result


def test_a_device_error_on_write_raises(parts_peer, masters):
    peer = parts_peer()
    m = masters()
    peer.once(param(0, 24), iolink_error(0x8030, "Value out of range"))
    with pytest.raises(Brandolt.IOLinkException) as e:
        m.write(0, 24, 0, b"\x01", None)
    assert e.value.code == 0x8030


def test_get_device_info(parts_peer, masters, frontend):
    peer = parts_peer()
    m = masters()
    assert m.getDeviceInfo(2) == peer.device(2)
    assert m.getDeviceInfo([2]) == [peer.device(2)]
    peer.once(RestMaster.device_path(1) + "identification", error(301, "gone", 404))
    entries = m.getDeviceInfo()
    assert entries == [peer.device(0), {}, peer.device(2), peer.device(3)]
    assert any(f"{A}, port 1: read device info: " in line for line in frontend._logger.lines())


# ---------------------------------------------------------------------------
# The device driver.
# ---------------------------------------------------------------------------
def test_needs_a_connected_master(rest_peer, masters):
    m = masters(connect=False)
    with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
        RestIp(m, 0, None)


def test_life_cycle(rest_peer, masters, driver_registry):
    m = masters()
    dev = RestIp(m, 1, FakeIodd(address=A, port=1))
    before = len(rest_peer.requests)
    with pytest.raises(Brandolt.NotConnectedException, match="^not connected$"):
        dev.read(16)
    assert len(rest_peer.requests) == before
    assert dev.connect() is True
    assert rest_peer.requests[before][1] == param(1, 0) + FORMAT
    assert driver_registry.getPorts(A) == {1: dev}
    assert dev.stat.drvConnectDuration.count == 1
    assert (dev.vendorId, dev.deviceId) == (1234, 101)
    with pytest.raises(Brandolt.DriverException, match=f"^Master {A} has already active port 1.$"):
        dev.connect()
    dev.disconnect()
    assert not dev.connected() and driver_registry.getPorts(A) == {}
    dev.connect()
    assert dev.connected()
    dev.disconnect()


def test_a_stale_driver_never_releases_a_live_one(rest_peer, masters, driver_registry):
    m = masters()
    stale = RestIp(m, 1, None)
    stale.connect()
    stale.disconnect()
    live = RestIp(m, 1, None)
    live.connect()
    before = len(rest_peer.requests)
    for believes in (False, True):  # also a driver that believes it is connected
        stale._connected = believes
        with pytest.raises(Brandolt.DriverException, match=f"^Port 1 not available for {A}.$"):
            stale.disconnect()
    assert len(rest_peer.requests) == before
    assert driver_registry.getPorts(A) == {1: live}
    live.disconnect()
    with pytest.raises(Brandolt.DriverException,
                       match=f"^Cannot access port for inactive {A}.$"):
        live.disconnect()


def test_write_through_the_device_driver(device, rest_peer):
    assert device.write(24, 0, b"\x01\xff") == 0
    method, path, _, body, _ = rest_peer.requests[-1]
    assert (method, path, json.loads(body)) == ("POST", param(0, 24), {"value": [1, 255]})


def test_write_valid_flag_is_the_masters(device):
    master = device.master
    device.setWriteProcessDataValid(0)
    assert master._pdOutValid is False
    device.setWriteProcessDataValid("yes")
    assert master._pdOutValid is True


def test_update_timeout_only_raises(device):
    base = device.master.baseDrv
    device._updateTimeout(0.5)
    assert base._httpTimeout == 10.0
    device._updateTimeout(12.0)
    assert base._httpTimeout == 12.0
    assert base._http.connection_pool_kw["timeout"] == 12.0


def test_text_form(device, rest_peer):
    device.master._masterInfo = None
    body = json.loads(repr(device))["IoddDriver"]
    assert list(body) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                          "deviceInfo"]
    assert (body["address"], body["port"], body["connected"]) == (A, 0, True)
    assert body["mode"] == str(device.master._portModes[0])
    assert body["masterInfo"]["Address"] == A
    assert body["deviceInfo"] == rest_peer.resources[RestMaster.device_path(0) + "identification"]
