"""The BLE base driver on a radio of fake masters: its use of the shared
event loop, the class-wide time-outs set by options, the scan (filters,
masters that cannot be opened, the records and the log) and the adapter
check."""

import asyncio
import sys
import threading
import types

import pytest

from fakes.ble import Advertisement, BleVendorBase, master_info
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

Base = K.IoddBaseDriver


def loop_threads():
    return [t for t in threading.enumerate() if t.name == "loop"]


class OtherBleBase(BleVendorBase):
    """A second BLE driver type beside the test vendor's."""

    @staticmethod
    def driverName():
        return "OTHER-BLE"


def test_each_driver_holds_the_shared_loop_until_it_is_closed(radio):
    first = BleVendorBase(radio)
    second = OtherBleBase(radio)
    assert first._bleTimeout == 2.0 and Base._loop_uses == 2 and len(loop_threads()) == 1
    first.close()
    first.close()  # a second close gives back no other driver's use
    assert Base._loop_uses == 1 and Base._loop.is_running()
    second.close()
    assert Base._loop is None and loop_threads() == []


def test_options_set_the_reply_timeout_and_the_class_wide_timeouts(ble, radio, monkeypatch):
    other = OtherBleBase(radio)
    try:
        seen = []
        monkeypatch.setattr(Base, "refreshOptions", lambda self, o: seen.append(o))
        ble.refreshOptions({})
        ble.refreshOptions(None)
        assert seen == [] and (ble._bleTimeout, K.BleBaseDriver._discoverTimeout,
                               K.BleMasterDriver._minConnectTimeout) == (2.0, 15.0, 41.0)
        options = {"timeout": 0.5, "discoverTimeout": 3, "connectTimeout": 50}
        ble.refreshOptions(options)
        assert seen == [options]
        assert (ble._bleTimeout, other._bleTimeout) == (0.5, 2.0)
        assert (other._discoverTimeout, K.BleMasterDriver._minConnectTimeout) == (3, 50)
    finally:
        other.close()


def scanned_world(radio):
    """Four devices in range: two masters, one master another driver holds,
    and a device of another kind (which answers nothing)."""
    radio.devices = {
        "AA:00:00:00:00:01": Advertisement(rssi=-50, tx_power=6),
        "AA:00:00:00:00:02": Advertisement(rssi=-70, tx_power=None),
        "AA:00:00:00:00:03": Advertisement(),
        "BB:00:00:00:00:04": Advertisement(service_uuids=["0000180f-0000-1000-8000-00805f9b34fb"]),
    }
    radio.masters = {a: master_info(a) for a in list(radio.devices)[:3]}
    radio.masters["AA:00:00:00:00:02"]["Product Code"] = ""
    radio.busy = {"AA:00:00:00:00:03"}


def test_a_scan_filters_the_advertisements_and_skips_masters_it_cannot_open(
        ble, radio, frontend):
    scanned_world(radio)
    ble.refreshOptions({"discoverTimeout": 4.5})
    found = ble.discover()

    assert radio.scans == [{"timeout": 4.5, "return_adv": True}]
    # the device of another kind is not connected to; the busy master is
    # asked and left out
    assert ble.asked == ["AA:00:00:00:00:01", "AA:00:00:00:00:02", "AA:00:00:00:00:03"]
    assert [r.address for r in found] == ["AA:00:00:00:00:01", "AA:00:00:00:00:02"]
    first = found[0]
    assert (first.mac, first.vendorId, first.deviceId, first.name, first.vendor,
            first.productName, first.productCode, first.fwVersion, first.serial) == \
        ("AA:00:00:00:00:01", 0x0456, 0x000102, "tag-01", "Test Vendor", "Test BLE Master",
         "TBM-1", "2.0", "B01")
    assert first.special == {"rssi": -50, "txPower": 6}
    assert [line for line in frontend._logger.lines() if " discover: " in line] == [
        "DEBUG: TEST-BLE discover: AA:00:00:00:00:01, Test Vendor Test BLE Master (TBM-1), "
        "fw 2.0, rssi -50, txPower 6",
        "DEBUG: TEST-BLE discover: AA:00:00:00:00:02, Test Vendor Test BLE Master, "
        "fw 2.0, rssi -70, txPower None"]


def test_a_prefix_limits_the_scan_to_matching_addresses(ble, radio):
    scanned_world(radio)
    assert [r.address for r in ble.discover(match="AA:00:00:00:00:02")] == ["AA:00:00:00:00:02"]
    assert ble.asked == ["AA:00:00:00:00:02"]
    assert ble.discover(match="CC:") == [] and ble.asked == ["AA:00:00:00:00:02"]


def test_one_address_is_asked_without_a_scan(ble, radio, frontend):
    scanned_world(radio)
    record = ble.discover("AA:00:00:00:00:01")
    assert radio.scans == [] and ble.asked == ["AA:00:00:00:00:01"]
    assert isinstance(record, K.IoddMasterBridge) and record.address == "AA:00:00:00:00:01"
    # no advertisement: nothing to report from it
    assert record.special is None
    assert frontend._logger.lines()[-1].endswith("fw 2.0, rssi None, txPower None")
    # a master another driver holds is not there
    assert ble.discover("AA:00:00:00:00:03") == []


def test_an_empty_scan_returns_an_empty_list_and_other_errors_end_the_scan(ble, radio):
    assert ble.discover() == [] and ble.asked == []
    scanned_world(radio)
    radio.masters.pop("AA:00:00:00:00:02")
    with pytest.raises(ConnectionError, match="nothing answers at AA:00:00:00:00:02"):
        ble.discover()
    radio.scanError = K.BleakError("adapter gone")
    with pytest.raises(K.BleakError, match="adapter gone"):
        ble.discover()


@pytest.mark.parametrize("error, cause", [
    (FileNotFoundError(2, "No such file or directory"), "no Bluetooth service on this host"),
    (ConnectionRefusedError(111, "Connection refused"), "no Bluetooth service on this host"),
    (PermissionError(13, "Permission denied"), "Bluetooth system error"),
], ids=["no bus", "bus refuses", "bus forbidden"])
def test_a_scan_on_a_host_without_a_bluetooth_service_says_so(ble, radio, error, cause):
    radio.scanError = error
    with pytest.raises(Brandolt.DriverException) as e:
        ble.discover()
    assert str(e.value) == "TEST-BLE: cannot scan over Bluetooth LE: %s (%s)" % (cause, error)
    assert e.value.__cause__ is error


def test_the_scan_without_the_ble_library_says_so(ble, monkeypatch):
    monkeypatch.setattr(K, "BleakScanner", None)
    with pytest.raises(Brandolt.DriverException, match="^Bleak not installed$"):
        ble.discover()


# ---------------------------------------------------------------------------
# The adapter check.
# ---------------------------------------------------------------------------
def test_exist_reports_a_working_adapter(radio):
    assert K.BleBaseDriver.exist() == (True, False, None, None)
    assert radio.scans == [{"timeout": 0.1, "return_adv": False}]
    assert loop_threads() == []


@pytest.mark.parametrize("error, message", [
    (K.BleakBluetoothNotAvailableError("off", None),
     "Bluetooth is turned off or no adapter was found."),
    (K.BleakError("org.bluez.Error.NotReady"), "org.bluez.Error.NotReady"),
    (OSError("no D-Bus"), "Bluetooth: an unexpected error occurred: no D-Bus"),
])
def test_the_adapter_check_names_what_failed(radio, error, message):
    radio.scanError = error
    assert asyncio.run(K.BleBaseDriver.checkBluetooth()) == (False, message)
    assert K.BleBaseDriver.exist() == (False, False, None, message)


def test_exist_without_the_ble_library(monkeypatch):
    monkeypatch.setattr(K, "BleakScanner", None)
    assert K.BleBaseDriver.exist() == (False, False, None, "Bleak not installed")


def test_exist_from_async_code_runs_the_check_on_the_shared_loop(radio):
    threads = []
    scanner = radio.Scanner.discover

    async def discover(**kwargs):
        threads.append(threading.current_thread().name)
        return await scanner(**kwargs)

    radio.Scanner.discover = staticmethod(discover)

    async def caller():
        return K.BleBaseDriver.exist()

    # no BLE driver exists: the loop is started for the check and stopped
    assert asyncio.run(caller()) == (True, False, None, None)
    assert threads == ["loop"] and Base._loop is None and loop_threads() == []


def test_exist_refuses_the_shared_loops_own_thread(ble):
    async def on_loop():
        return K.BleBaseDriver.exist()

    future = asyncio.run_coroutine_threadsafe(on_loop(), Base._loop)
    with pytest.raises(RuntimeError, match="shared event loop's own thread"):
        future.result(HANG_LIMIT)


@pytest.fixture
def windows(monkeypatch, radio):
    """A Windows host: the platform says so, ``ole32`` is a fake that answers
    CoInitializeEx with ``ole32.answer`` and journals its calls, and the BLE
    library's Windows utilities offer ``allow_sta``."""
    calls = []

    class Ole32:
        answer = 1

        def CoInitializeEx(self, reserved, mode):
            calls.append(("CoInitializeEx", reserved, mode))
            return Ole32.answer

        def CoUninitialize(self):
            calls.append(("CoUninitialize",))

    util = types.ModuleType("bleak.backends.winrt.util")
    util.allow_sta = lambda: calls.append(("allow_sta",))
    monkeypatch.setitem(sys.modules, "bleak.backends.winrt.util", util)
    monkeypatch.setattr(K, "platform", types.SimpleNamespace(system=lambda: "Windows"))
    monkeypatch.setattr(K, "ctypes", types.SimpleNamespace(windll=types.SimpleNamespace(
        ole32=Ole32())))
    return types.SimpleNamespace(calls=calls, ole32=Ole32)


@pytest.mark.parametrize("answer, expected", [
    (1, [("CoInitializeEx", None, 2), ("allow_sta",)]),
    (0, [("CoInitializeEx", None, 2), ("CoUninitialize",), ("CoInitializeEx", None, 0)]),
    (-2147417850, [("CoInitializeEx", None, 2)]),
])
def test_the_first_check_on_windows_sets_up_com_once(windows, frontend, answer, expected):
    windows.ole32.answer = answer
    assert K.BleBaseDriver.exist()[0] is True
    assert windows.calls == expected and K.BleBaseDriver._checkSta is True
    assert (("DEBUG: Bleak: enabling sta" in frontend._logger.lines()) == (answer == 1))
    K.BleBaseDriver.exist()
    assert windows.calls == expected


def test_com_failures_do_not_stop_the_check(windows, monkeypatch):
    def broken(self, reserved, mode):
        raise OSError("no COM")

    monkeypatch.setattr(windows.ole32, "CoInitializeEx", broken)
    assert K.BleBaseDriver.exist() == (True, False, None, None)
    monkeypatch.delitem(sys.modules, "bleak.backends.winrt.util")
    monkeypatch.setitem(sys.modules, "bleak.backends.winrt.util", None)  # import fails
    monkeypatch.setattr(K.BleBaseDriver, "_checkSta", False)
    assert K.BleBaseDriver.exist() == (True, False, None, None)
    assert K.BleBaseDriver._checkSta is True
