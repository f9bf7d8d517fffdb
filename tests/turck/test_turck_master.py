"""The Turck master driver against a fake Turck master on loopback: making
it through the base driver (with and without a lasting connection),
connect and disconnect, the master information, the options, the
connection refresh and its hand-over with the event timer, the text form."""

import json
import threading

import pytest

from fakes.clock import FakeClock
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import TurckIpMasterDriver

H = bytes.fromhex
REFRESH = H("10 00 0F")


def refresh_timers():
    return [t for t in threading.enumerate() if t.name == "connection timer"]


def test_connect_counts_the_ports_and_makes_the_per_port_lists(master, driver_registry):
    m = master()
    assert m.connected() and m.numPorts == 4
    assert m.pdInLen == [None] * 4 and m._status == [0] * 8 and m._masterCycleTimes == [0] * 4
    assert m._portsActivated == [False] * 4 and len(m._portModes) == 4
    assert driver_registry.getMasterDriver(m.address) is m
    assert m._refreshConnTimer is not None and refresh_timers()


def test_eight_ports(master, turck):
    m = master(turck(ports=8))
    assert m.numPorts == 8 and m._status == [0] * 16 and m._masterCycleTimes == [0] * 8


def test_a_probe_leaves_the_master_registered_and_disconnected(master, driver_registry):
    m = master(connect=False)
    assert not m.connected() and m.sock is None and m._refreshConnTimer is None
    assert m.fake.connections == 1 and m._masterInfo["Firmware Version"] == "1.2.3"
    assert driver_registry.getMasterDriver(m.address) is m
    assert m.numPorts == 0 and m._masterCycleTimes == []


def test_a_master_without_ports_is_a_malfunction(master, turck, journal):
    with pytest.raises(Brandolt.MasterMalfunctionException):
        master(turck(ports=0))
    assert any("127.0.0.2: 0 ports detected" in line for _, line in journal)


def test_the_base_driver_answers_the_master_information_of_a_registered_master(base, master):
    m = master()
    asked = len(m.fake.parsed)
    assert base.getMasterInfo(m.address, None) is m._masterInfo
    assert len(m.fake.parsed) == asked


def test_discovery_end_to_end(base, udp_master, turck, driver_registry):
    turck()
    udp_master("127.0.0.2")
    found = base.discover()
    assert [f.fwVersion for f in found] == ["1.2.3"]
    driver_registry.getMasterDriver("127.0.0.2")._stopConnRefresh()


@pytest.mark.parametrize("target", [lambda found: found, lambda found: found.address],
                         ids=["the record", "its address"])
def test_get_master_of_a_discovered_master_is_the_discovery_s_driver_set_up_anew(
        base, udp_master, turck, driver_registry, target):
    """The discovery asks the master for its information through a driver
    it leaves registered: getMaster of the record (or of its address) sets
    that driver up again with the caller's options instead of refusing a
    second driver for the master."""
    fake = turck()
    udp_master("127.0.0.2")
    (found,) = base.discover()
    made = driver_registry.getMasterDriver("127.0.0.2")
    options = {"activatePorts": "off", "eventCollectionSize": 0, "tcpTimeout": ANSWER_LIMIT,
               "readRetries": 5}
    master = base.getMaster(target(found), {"Turck-IP": options}, True)
    try:
        assert master is made and driver_registry.getMasterDriver("127.0.0.2") is master
        assert master.connected() and driver_registry.getActiveMasterDriver("127.0.0.2") is master
        assert master._readRetries == 5 and fake.connections == 2
        # a connected master is in use: a second driver for it is still refused
        with pytest.raises(Brandolt.DriverException,
                           match='^Turck-IP master already active for "127.0.0.2"$'):
            base.getMaster(target(found))
        assert driver_registry.getMasterDriver("127.0.0.2") is master and master.connected()
    finally:
        master.disconnect(force=True)


def test_the_master_information(master):
    m = master()
    info = m.getMasterInfo()
    assert list(info.items()) == [
        ("Address", "127.0.0.2"), ("MAC Address", "00:07:46:0a:1b:2c"), ("Vendor ID", None),
        ("Device ID", None), ("Serial Number", None), ("Vendor Name", "Turck"),
        ("Product Name", "TBEN-S2-4IOL"), ("Product Code", 6814024),
        ("Firmware Version", "1.2.3"), ("Stack Version", 7), ("Hardware-Revision", 3),
        ("Bootloader-Revision", "2.5"), ("Application Tag", "hall 3")]
    assert m._masterInfo is info


def test_the_mac_address_is_read_once(master):
    m = master()
    before = len(m.fake.parsed)
    m.getMasterInfo()
    asked = [(index, obj) for index, obj, _, _ in m.fake.parsed[before:]]
    assert (37, b"") not in asked and len(asked) == 7


def test_network_configuration_and_integer_objects(master):
    m = master()
    assert m._readNetCfg() == {"address": "192.168.0.10", "mask": "255.255.255.0",
                               "gateway": "192.168.0.1"}
    m.fake.objects[(H("16 00 42"), 0)] = H("01 02")
    assert m._readGomInt(H("16 00 42")) == 513


@pytest.mark.parametrize("given, kept", [
    (None, 15), (0, 1), (-3, 1), ("5", 5), (7.9, 7)])
def test_read_retries_given_at_construction(master, given, kept):
    options = {} if given is None else {"readRetries": given}
    assert master(**options)._readRetries == kept


def test_read_retries_that_are_no_number_change_nothing(master):
    m = master(readRetries=4)
    with pytest.raises(ValueError):
        m.refreshOptions({"readRetries": "many"})
    m.refreshOptions({"readRetries": None})
    assert m._readRetries == 4


def test_a_second_connect_and_a_second_disconnect_are_refused(master):
    m = master()
    with pytest.raises(Brandolt.DriverException, match="already connected"):
        m.connect()
    m.disconnect()
    with pytest.raises(Brandolt.DriverException, match="already disconnected"):
        m.disconnect()


def test_disconnect_stops_the_connection_timer(master, no_leaks):
    m = master()
    timer = m._refreshConnTimer
    m.disconnect()
    assert m._refreshConnTimer is None and m.sock is None
    timer.join(HANG_LIMIT)
    assert not timer.is_alive()


def test_a_reconnect_resets_the_cycle_times_and_keeps_the_port_count(master):
    m = master()
    m._masterCycleTimes[1] = 4
    m.disconnect()
    m.connect({"activatePorts": "off"})
    assert m._masterCycleTimes == [0] * 4 and m.numPorts == 4


# ---------------------------------------------------------------------------
# The connection refresh.
# ---------------------------------------------------------------------------
@pytest.fixture
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr(KB.time, "time", c.time)
    return c


@pytest.mark.parametrize("idle, sent", [(34.9, False), (35.0, True), (60.0, True)])
def test_refresh_after_35_s_idle(master, clock, journal, idle, sent):
    m = master()
    m.lastConnTime = clock.now - idle
    before = len(m.fake.parsed)
    m._checkRefreshConnection()
    refreshes = [p for p in m.fake.parsed[before:] if p[1] == REFRESH]
    assert len(refreshes) == int(sent)
    assert any("sending connection refresh" in line for _, line in journal) == sent
    if sent:
        assert m.lastConnTime == clock.now


def test_no_refresh_read_without_socket(master, clock):
    m = master(connect=False)
    m.lastConnTime = clock.now - 40
    asked = len(m.fake.parsed)
    m._checkRefreshConnection()
    assert m.lastConnTime == clock.now and len(m.fake.parsed) == asked


def test_a_failed_refresh_is_logged_and_the_timer_goes_on(master, clock, journal):
    m = master(tcpTimeout=0.3)            # the fake then stays silent
    m.fake.on(REFRESH, H("AA 00 00"))     # a head that cannot begin the answer
    m.lastConnTime = clock.now - 40
    m._checkRefreshConnection()
    assert any("connection refresh failed" in line for _, line in journal)
    assert m._refreshConnTimer.is_alive()


def test_a_second_start_replaces_the_running_timer(master):
    m = master()
    first = m._refreshConnTimer
    m._startConnRefresh()
    first.join(HANG_LIMIT)
    assert not first.is_alive() and m._refreshConnTimer is not first
    assert len(refresh_timers()) == 1


def test_hand_over_with_the_event_timer(master):
    m = master()
    first = m._refreshConnTimer
    m._startEventCallback()
    first.join(HANG_LIMIT)
    assert m._refreshConnTimer is None and not first.is_alive()
    m._stopEventCallback()
    assert m._refreshConnTimer.is_alive()
    m._startEventCallback()
    m._stopEventCallback(disconnect=True)
    assert m._refreshConnTimer is None


def test_connect_with_event_checking_starts_no_refresh(base, master):
    base.debugEventTimer = True          # the event timer is made, not started
    m = master(eventCollectionSize=10)
    assert m._eventTimer is not None and m._refreshConnTimer is None


# ---------------------------------------------------------------------------
# Text form.
# ---------------------------------------------------------------------------
def test_text_form(master):
    m = master()
    text = json.loads(repr(m))["IoddMasterDriver"]
    assert text["address"] == "127.0.0.2" and text["connected"] is True
    assert text["masterInfo"]["Firmware Version"] == "1.2.3"
    assert len(text["portInfo"]) == 4


def test_text_form_asks_nothing_while_the_lock_is_held(master):
    m = master(connect=False)
    m._masterInfo = None
    asked = len(m.fake.parsed)
    with m._threadLock:
        text = json.loads(repr(m))["IoddMasterDriver"]
    assert text["masterInfo"] == "undefined" and len(m.fake.parsed) == asked


def test_names_and_types():
    from velmora.base._Korvane import TurckIp, TurckIpBaseDriver
    assert TurckIpMasterDriver.driverName() == "Turck-IP"
    assert TurckIpMasterDriver.getBaseDriverType() is TurckIpBaseDriver
    assert TurckIpMasterDriver.getDriverType() is TurckIp
