"""The USB serial master connection, against a fake master on a
pseudo-terminal: the port opened at 115200 baud with RTS and DTR low, the
identification and its attempts, connect and disconnect around the vendor's
hooks, options, the USB facts of the master information, the event reader,
the device flags and the counter that suspends event polling."""

import os
import threading
from types import SimpleNamespace

import pytest
import serial

from fakes.device_driver import FakeDeviceDriver
from fakes.threads import run_together
from fakes.usb_vendor import (ACTIVATE, EVENTS, IDENTIFY, MODES, PORTS, UsbVendorBase,
                              port_record)
from peers.scripted import HANG_LIMIT
from peers.usb_master import IDENTITY
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

pytestmark = [
    pytest.mark.skipif(not hasattr(os, "openpty") or not os.path.isdir("/proc/self/fd"),
                       reason="pseudo-terminals and /proc needed"),
    pytest.mark.usefixtures("usb"),
]

Mode = K.IoddMasterDriver.Mode
APPEARED, DISAPPEARED = 3, 2
# Short reads: a master that stays silent costs its time-out per attempt.
FAST = {"timeout": 0.05}
USB_INFO = {"USB VID": 0x2843, "USB PID": 0x0101, "USB Manufacturer": "TMG"}


def test_connect_opens_the_port_at_115200_with_rts_and_dtr_low_first(
        make_master, serial_ports, registry, stats):
    master, peer = make_master()
    serial_ports.clear()
    master.connect()

    port = serial_ports[-1]
    assert port.log == [("init", (), {"port": None, "baudrate": 115200, "timeout": 2.3}),
                        ("rts", False), ("dtr", False), ("port", peer.path), ("open",)]
    assert master.handle is port and port.is_open and port.baudrate == 115200
    assert master.nextdata == b""
    assert master.connected() and registry.getActiveMasterDriver(peer.path) is master
    # identified, ports counted, modes read and every port activated
    assert peer.commands() == [IDENTIFY, PORTS, MODES, ACTIVATE]
    assert (master.numPorts, master._portModes, peer.activated) == \
        (4, [Mode.OPERATE] * 4, [b"\x01\x01\x01\x01"])
    assert master._masterInfo == {
        "Vendor ID": IDENTITY["vendorId"], "Device ID": IDENTITY["deviceId"],
        "Vendor Name": "Test Vendor", "Product Name": "Test USB Master", "Product Code": "TUM-1",
        "Firmware Version": "1.2", "Serial Number": "S1", **USB_INFO}
    # the hooks share one options dictionary; the event timer is set up
    # holding the master's lock; the connect took some time
    (_, counted), (_, ports, activated) = master.calls.of("_getNumPorts") + \
        master.calls.of("_activatePorts")
    assert counted == {} and activated is counted and ports is None
    assert master.calls.of("_setupEventTimer") == [("_setupEventTimer", True)]
    assert stats.getMasterStatistics(master).masterConnectDuration.count == 1


def test_check_mode_identifies_and_registers_only(make_master, registry, stats):
    master, peer = make_master()
    master.connect(check=True)
    assert master.connected() and registry.checkActiveMasterDriver(peer.path)
    assert peer.commands() == [IDENTIFY]
    assert master.calls.of("_setupEventTimer") == []
    assert stats.getMasterStatistics(master).masterConnectDuration.count == 0


def test_known_ports_are_not_counted_again_and_activation_can_be_left_out(make_master):
    master, peer = make_master()
    master.connect()
    master.disconnect()
    peer.requests.clear()
    master.connect(activatePorts=False)
    assert peer.commands() == [IDENTIFY]
    assert master.numPorts == 4


@pytest.mark.parametrize("change", [
    {"identify": "silent"},        # no answer within the time-out
    {"identify": "garbled"},       # an answer with a wrong check byte
    {"identity": None},            # an answer without identity
], ids=["silent", "garbled", "no identity"])
def test_a_master_that_never_identifies_itself_fails_after_ten_attempts(
        make_master, serial_ports, pauses, registry, change):
    master, peer = make_master(FAST)
    for name, value in change.items():
        setattr(peer, name, value)
    with pytest.raises(Brandolt.DriverException) as failed:
        master.connect()
    assert type(failed.value) is Brandolt.DriverException
    assert str(failed.value) == "Failed to connect to " + peer.path
    assert peer.commands() == [IDENTIFY] * 10
    assert pauses == [0.1] * 10
    assert master.handle is None and not serial_ports[-1].is_open
    assert not master.connected() and not registry.checkActiveMasterDriver(peer.path)


def test_a_new_master_that_never_identifies_itself_is_not_kept(base, peers, ports, pauses,
                                                                registry):
    peer = peers(identify="silent")
    ports.append(port_record(peer.path))
    with pytest.raises(Brandolt.CouldNotOpenMasterException,
                       match="^Failed to connect to " + peer.path + "$"):
        base.getMaster(peer.path, FAST)
    assert not registry.checkMasterDriver(peer.path)


def test_a_port_that_does_not_open_raises_could_not_open_master(make_master, registry):
    master, _ = make_master()
    master.address = "/dev/velmora-no-such-port"
    with pytest.raises(Brandolt.CouldNotOpenMasterException) as failed:
        master.connect()
    assert isinstance(failed.value.__context__, serial.SerialException)
    assert str(failed.value) == str(failed.value.__context__)
    assert master.handle is None and master.calls.of("getMasterInfo") == []
    assert not registry.checkActiveMasterDriver(master.address)


def fail_counting(master, monkeypatch):
    def _getNumPorts(options):
        raise RuntimeError("no count")
    monkeypatch.setattr(master, "_getNumPorts", _getNumPorts)
    return RuntimeError, "no count"


def fail_registration(master, monkeypatch):
    # another driver registered as connected to that address first
    other = SimpleNamespace(getBaseDriverType=lambda: UsbVendorBase, _masterInfo={"Product Name": "X"},
                            driverName=lambda: "TEST-USB", connected=lambda: False)
    K.IoddBaseDriver.commonDrivers.addActiveMasterDriver(master.address, other)
    return Brandolt.DriverException, "Active master already registered for " + master.address


def fail_statistics(master, monkeypatch):
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", None)
    return Brandolt.DriverException, "^IoddBaseDriver.globalStat is not set"


@pytest.mark.parametrize("fail", [fail_counting, fail_registration, fail_statistics])
def test_a_failing_connect_leaves_the_port_closed_and_nothing_registered(
        make_master, serial_ports, registry, monkeypatch, fail):
    master, peer = make_master()
    error, text = fail(master, monkeypatch)
    before = registry.getActiveMasterDrivers()
    with pytest.raises(error, match=text):
        master.connect()
    assert master.handle is None and not serial_ports[-1].is_open
    assert not master._connected and registry.getActiveMasterDrivers() == before


def test_a_connected_master_refuses_a_second_connect(make_master, serial_ports):
    master, peer = make_master()
    master.connect()
    port = master.handle
    with pytest.raises(Brandolt.DriverException,
                       match="^Master " + peer.path + " already connected.$"):
        master.connect()
    assert master.handle is port and port.is_open and len(serial_ports) == 2


def test_disconnect_refuses_while_a_device_is_connected_and_force_releases_it(
        make_master, registry):
    master, peer = make_master()
    master.connect()
    dev = FakeDeviceDriver(registry, address=peer.path, port=1)
    dev.connect()
    port_open_for_device = []
    disconnect = dev.disconnect
    dev.disconnect = lambda *a, **k: (port_open_for_device.append(master.handle.is_open),
                                      disconnect(*a, **k))
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Master has active connections to devices: " + peer.path):
        master.disconnect()
    assert master.connected() and master.handle.is_open
    assert master.calls.of("_stopEventTimer") == []

    port = master.handle
    master.disconnect(force=True)
    assert port_open_for_device == [True] and not dev._connected
    assert master.handle is None and not port.is_open and not master.connected()
    assert not registry.checkActiveMasterDriver(peer.path)
    assert registry.getMasterDriver(peer.path) is master  # still known, closed
    with pytest.raises(Brandolt.DriverException,
                       match="^Master " + peer.path + " already disconnected.$"):
        master.disconnect()


@pytest.mark.parametrize("check, modes_set", [(False, [(None, Mode.INACTIVE)]), (True, [])])
def test_the_disconnect_port_mode_is_left_alone_in_check_mode(make_master, monkeypatch, check,
                                                              modes_set):
    master, _ = make_master()
    master.connect()
    asked = []
    monkeypatch.setattr(master, "setPortModes", lambda ports, mode: asked.append((ports, mode)))
    master.disconnect({"disconnectPortMode": "inactive"}, check=check)
    assert asked == modes_set


def test_a_port_that_fails_to_close_is_logged_and_dropped(make_master, frontend, monkeypatch):
    master, _ = make_master()
    master.connect()
    port = master.handle

    def close():
        raise OSError("gone")

    monkeypatch.setattr(port, "close", close)
    master.disconnect()
    assert master.handle is None and not master.connected()
    assert frontend._logger.lines()[-1] == "DEBUG: TEST-USB: failed to disconnect: gone"
    serial.Serial.close(port)


@pytest.mark.parametrize("options, retries, timeout, passed_on", [
    (None, 3, 2.3, False),
    ({}, 3, 2.3, False),
    ({"receiveRetries": 0}, 1, 2.3, True),
    ({"receiveRetries": "5"}, 5, 2.3, True),
    ({"receiveRetries": 2.9}, 2, 2.3, True),
    ({"receiveRetries": None, "timeout": None}, 3, 2.3, True),
    ({"timeout": 4.0}, 3, 4.0, True),
])
def test_options(make_master, monkeypatch, options, retries, timeout, passed_on):
    master, _ = make_master()
    master.connect()
    seen = []
    monkeypatch.setattr(K.IoddMasterDriver, "refreshOptions", lambda self, o: seen.append(o))
    master.refreshOptions(options)
    assert (master._recvRetries, master._timeout, master.handle.timeout) == \
        (retries, timeout, timeout)
    assert seen == ([options] if passed_on else [])


# ---------------------------------------------------------------------------
# The USB facts of the master information.
# ---------------------------------------------------------------------------
def test_usb_facts_come_from_the_options_without_a_discovery(make_master, discoveries):
    master, _ = make_master()
    master.connect()
    discoveries.clear()
    special = {"USB VID": 0x2630, "USB PID": 0x1060, "USB Manufacturer": "ifm"}
    info = master.getUsbMasterInfo({"serial": "X9", "special": special})
    assert discoveries == []
    assert (info["Serial Number"], info["USB PID"], info["Product Code"]) == \
        ("X9", 0x1060, "TUM-1")


def test_usb_facts_of_the_own_port_are_discovered_once(make_master, discoveries):
    master, peer = make_master()
    master.connect()
    discoveries.clear()
    info = master.getUsbMasterInfo()
    assert [(a, m) for a, _, m, _ in discoveries] == [(peer.path, None)]
    assert {k: info[k] for k in ("Serial Number", *USB_INFO)} == {"Serial Number": "S1", **USB_INFO}


def test_a_master_without_product_code_is_named_from_the_usb_table(make_master):
    master, _ = make_master(identity={**IDENTITY, "code": ""})
    master.connect()
    assert (master._masterInfo["Product Name"], master._masterInfo["Product Code"]) == \
        ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0101")


def test_a_port_without_serial_number_keeps_the_masters_own(make_master, discoveries,
                                                            monkeypatch):
    master, _ = make_master()
    master.connect()
    discoveries.clear()
    info = master.getUsbMasterInfo({"serial": None, "special": USB_INFO})
    assert discoveries == [] and info["Serial Number"] is None
    identify = master.getMasterInfo
    monkeypatch.setattr(master, "getMasterInfo",
                        lambda noLock=False: {**identify(noLock), "Serial Number": "M7"})
    info = master.getUsbMasterInfo({"serial": None, "special": USB_INFO})
    assert info["Serial Number"] == "M7"


def test_a_port_the_discovery_does_not_find_gives_no_usb_facts(make_master, ports):
    master, _ = make_master()
    master.connect()
    ports.clear()
    info = master.getUsbMasterInfo()
    assert info["Serial Number"] is None and "USB VID" not in info


def test_without_an_open_port_there_is_no_master_information(make_master):
    master, peer = make_master()
    assert master.getUsbMasterInfo() is None and peer.commands() == []


# ---------------------------------------------------------------------------
# Events and device flags.
# ---------------------------------------------------------------------------
def test_events_are_read_oldest_first_in_arrival_order(make_master):
    master, peer = make_master()
    master.connect()
    peer.events += [(1, 0x8001, APPEARED), (2, 0x8002, APPEARED), (1, 0x8003, APPEARED)]
    first = master._readEventBuffer()
    assert first[0] == 1 and first[1][0] == 0x8001
    assert [(p, e[0]) for p, e in (master._readEventBuffer(), master._readEventBuffer())] == \
        [(2, 0x8002), (1, 0x8003)]
    assert master._readEventBuffer() == (None, None)


def test_an_event_of_one_port_is_read_without_touching_the_others(make_master):
    master, peer = make_master()
    master.connect()
    peer.events += [(1, 0x8001, APPEARED), (2, 0x8002, APPEARED)]
    assert master._readEventBuffer(3) == (None, None)
    assert master._readEventBuffer(2)[1][0] == 0x8002
    assert list(master.eventOrder) == [1]
    master.eventOrder = None  # no order kept yet
    assert master._readEventBuffer() == (None, None)


def test_no_events_are_fetched_while_event_checking_is_off(make_master):
    master, peer = make_master()
    master.connect()
    peer.events.append((0, 0x8001, APPEARED))
    master.disableEventChecking()
    assert master._readEventBuffer() == (None, None)
    assert EVENTS not in peer.commands()
    master.enableEventChecking()
    assert master._readEventBuffer()[0] == 0


def test_device_flags_follow_master_events_until_cleared(make_master):
    master, peer = make_master()
    master.connect()
    peer.events += [(2, 64, APPEARED), (1, 16, APPEARED)]
    master._readEventBuffer()
    assert (master._getWrongDeviceInfo(2), master._lostDevice) == (True, {2: False, 1: True})
    assert master._getWrongDeviceInfo(3) is None
    master.clearStatus(2)
    master.clearStatus(1)
    master.clearStatus(3)
    assert (master._wrongDevice, master._lostDevice) == ({2: False}, {2: False, 1: False})
    assert master.hasConnectionError() is False
    # a port the master does not have is not examined: nothing to clear
    for port in (master.numPorts, -1, "1", None):
        assert master.clearStatus(port) is None and master._getWrongDeviceInfo(port) is None
    assert (master._wrongDevice, master._lostDevice) == ({2: False}, {2: False, 1: False})


def warnings(frontend):
    return [line for line in frontend._logger.lines() if line.startswith("WARNING: ")]


def test_event_checking_nests_and_never_goes_below_zero(make_master, frontend):
    master, peer = make_master()
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == 1
    master.enableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == 0
    assert warnings(frontend) == [
        "WARNING: TEST-USB " + peer.path + ": event checking enabled without being disabled"]


def test_event_checking_counts_every_call_of_concurrent_threads(make_master, frontend):
    master, _ = make_master()
    start = threading.Barrier(8)

    def pairs():
        start.wait(HANG_LIMIT)
        for _ in range(2000):
            master.disableEventChecking()
            master.enableEventChecking()

    threads = [threading.Thread(target=pairs) for _ in range(8)]
    run_together(threads)
    assert not any(t.is_alive() for t in threads)
    assert master._eventCheckDisabled == 0 and warnings(frontend) == []
