"""The Turck device driver and the Turck master command set against the
fake master on loopback: connect, read and write, the IO-Link state, the
time-out hook, disconnect and its refusals, the text form; the tag name,
the port statistics and diagnosis."""

import json
import time

import pytest

from peers.turck_tcp import DIAGNOSIS, SENSOR_IDENT, SENSOR_PAGE1, STATISTICS, port_block, \
    statistics
from velmora.base import Brandolt
from velmora.base._Korvane import TurckIp, TurckIpBaseDriver, TurckIpMasterDriver
from velmora.base._KorvaneBase import IoddMasterDriver as I

from fakes.threads import never_free

H = bytes.fromhex


@pytest.fixture
def m(master, turck, monkeypatch):
    """A master with a device on port 0 (IO-Link operation, page 1, vendor
    name), its sleeps returning at once."""
    monkeypatch.setattr(time, "sleep", lambda s: None)
    fake = turck(blocks=[port_block(0x00)] + [port_block(0x34)] * 3,
                 idents={0: SENSOR_IDENT})
    fake.params.update({(0, 0, 0): SENSOR_PAGE1, (0, 16, 0): b"Turck"})
    return master(fake)


@pytest.fixture
def dev(m, frontend):
    d = TurckIp(m, 0, None)
    yield d
    if d.connected():
        d.disconnect()


def test_connect_then_read(dev, m, driver_registry):
    assert dev.connect() is True and dev.connected()
    assert dev.read(16) == b"Turck"
    assert driver_registry.getPortDriver(m.address, 0) is dev
    assert dev.write(16, 0, b"x") == 0 and m.fake.params[(0, 16, 0)] == b"x"


def test_a_driver_not_connected_reads_nothing(dev, m):
    asked = len(m.fake.parsed)
    with pytest.raises(Brandolt.NotConnectedException):
        dev.read(16)
    assert len(m.fake.parsed) == asked
    assert dev.hasIolink(True) == -1 and len(m.fake.parsed) == asked


def test_a_master_not_connected(m):
    m.disconnect()
    with pytest.raises(Brandolt.MasterNotConnectedException):
        TurckIp(m, 0, None)


def test_io_link_state(dev, m):
    dev.connect()
    m._portModes[0] = I.Mode.OPERATE
    asked = len(m.fake.parsed)
    assert dev.hasIolink() == 2 and len(m.fake.parsed) == asked
    m.fake.objects[(STATISTICS, 0)] = statistics(data_link=3)
    assert dev.hasIolink(True) == 1


def test_disconnect_refusals(dev, m, driver_registry):
    with pytest.raises(Brandolt.DriverException,
                       match=f"^Cannot access port for inactive {m.address}.$"):
        dev.disconnect()
    other = TurckIp(m, 0, None)
    other.connect()
    dev._connected = True                      # a driver that believes it holds the port
    asked = len(m.fake.parsed)
    with pytest.raises(Brandolt.DriverException,
                       match=f"^Port 0 not available for {m.address}.$"):
        dev.disconnect()
    dev._connected = False
    assert len(m.fake.parsed) == asked         # the port was not touched
    assert driver_registry.getPortDriver(m.address, 0) is other and other.connected()
    other.disconnect()
    assert not other.connected()


def test_the_time_out_hook_raises_the_tcp_time_out(dev, m):
    given = m.tcpTimeout
    dev._updateTimeout(given - 0.3)
    assert m.tcpTimeout == given
    dev._updateTimeout(given + 12.0)
    assert m.tcpTimeout == given + 12.0 and m.sock.gettimeout() == given + 12.0


def test_the_time_out_hook_waits_for_the_connection_lock_within_a_bound(dev, m):
    """The new time-out is set on the socket holding the lock every exchange
    on the master's connection holds, taken as an exchange takes it: within
    the link's bound, refused by name when it does not come. The lock is
    never waited for without a bound."""
    sock, given = m.sock, m.tcpTimeout
    with never_free(m) as lock:
        with pytest.raises(Brandolt.DriverException,
                           match=r"^Turck-IP 127\.0\.0\.\d+: time-out waiting for the lock$"):
            dev._updateTimeout(given + 12.0)
    assert lock.bounds and all(0 < b <= 60 for b in lock.bounds)
    assert sock.gettimeout() == given


def test_not_supported(dev):
    for valid in (True, False):
        with pytest.raises(Brandolt.NotSupportedError, match="Not supported by this master"):
            dev.setWriteProcessDataValid(valid)


def test_text_form(dev, m):
    dev.connect()
    text = json.loads(repr(dev))["IoddDriver"]
    assert list(text) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                          "deviceInfo"]
    assert text["port"] == 0 and text["connected"] is True and text["mode"] == "OPERATE"


def test_text_form_while_the_lock_is_held(dev, m):
    asked = len(m.fake.parsed)
    with m._threadLock:
        text = json.loads(repr(dev))["IoddDriver"]
    assert text["deviceInfo"] == "undefined" and len(m.fake.parsed) == asked


def test_types():
    assert TurckIp.getBaseDriverType() is TurckIpBaseDriver
    assert TurckIp.getMasterDriverType() is TurckIpMasterDriver


# ---------------------------------------------------------------------------
# The command set.
# ---------------------------------------------------------------------------
def test_names(m):
    c = m.commands
    assert list(c.getNames()) == ["configNames", "discoveryBlink", "getDiagnostics", "getStatistics"]
    assert c.has("getDiagnostics") and not c.has("_statusValue")


@pytest.mark.parametrize("name", ["x", {"NAME": "x"}, {"name": "x"}])
def test_setting_the_tag_name(m, name):
    assert m.commands.configNames(name) is None
    assert m.fake.writes[-1] == (H("01 00 2D"), 0, b"x\x00")


def test_reading_the_tag_name(m):
    assert m.commands.configNames() == {"Name": "hall 3"}
    assert m.commands.configNames("") == {"Name": "hall 3"}
    writes = len(m.fake.writes)
    with pytest.raises(KeyError):
        m.commands.configNames({"title": "x"})
    assert len(m.fake.writes) == writes


@pytest.mark.parametrize("name", [5, {"name": 5}, {"NAME": b"x"}], ids=["int", "dict", "bytes"])
def test_a_tag_name_that_is_no_text_writes_nothing(m, name):
    writes = len(m.fake.writes)
    with pytest.raises(TypeError, match="^name .* is not a text$"):
        m.commands.configNames(name)
    assert len(m.fake.writes) == writes


def test_statistics(m):
    m.fake.objects[(STATISTICS, 1)] = statistics([513] + list(range(2, 12)), 3, 5)
    record = m.commands.getStatistics(1)
    assert list(record) == [
        "Number of sent frames", "Number of reaceived valid frames", "Number of timeouts",
        "Number of frame errors", "Number of frame checksum errors",
        "Number of sent Wakeup-Signals", "Number of sent Wakeup-Sequences",
        "Number of successful connections", "Seconds since power reset",
        "Number of ISDU requests", "Number of ISDU requests pos.", "Status DataLink",
        "Status DataStorage"]
    assert record["Number of sent frames"] == 513 and record["Number of ISDU requests pos."] == 11
    assert (record["Status DataLink"], record["Status DataStorage"]) == \
        ("preop (0x03)", "fault (0x05)")
    assert len(m.commands.getStatistics()) == 4
    assert TurckIpMasterDriver.TurckMasterCommands._statusValue({0: "idle"}, 10) == \
        "unknown (0x0A)"


@pytest.mark.parametrize("obj, what", [(STATISTICS, "statistics"), (DIAGNOSIS, "diagnosis")])
def test_objects_shorter_than_their_layout(m, obj, what):
    m.fake.objects[(obj, 2)] = H("01")
    with pytest.raises(Brandolt.CommException, match=what):
        m.commands.getStatistics(2) if obj == STATISTICS else m.commands.getDiagnostics(2)


@pytest.mark.parametrize("diag, flags", [
    ("48 61", [True] * 5),
    ("00 40", [False, False, False, False, True]),
    ("00 00", [False] * 5),
])
def test_diagnostics(m, diag, flags):
    m.fake.objects[(DIAGNOSIS, 0)] = H(diag)
    got = m.commands.getDiagnostics(0)
    assert list(got) == ["No device", "Invalid PD in", "Error DS", "Wrong cycle time",
                         "Wrong device"]
    assert list(got.values()) == flags
    assert len(m.commands.getDiagnostics()) == 4


def test_wrong_device_of_a_device_object(m):
    class Device:
        port = ("127.0.0.2", 0)

    m.fake.objects[(DIAGNOSIS, 0)] = H("00 40")
    assert m.isWrongDevice(Device()) is True
