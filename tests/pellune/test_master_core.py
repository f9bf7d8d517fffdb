"""The simulated master core: identity and serial numbers, construction and
its refusals, the plug-in life cycle, validity and the information it gives
of itself (master info, discovery record, JSON text)."""

import json
import threading

import pytest

from fakes.base_driver import SIM_INVALID, TmgBase
from fakes.master_driver import FakeMasterDriver
from fakes.threads import run_together
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

INFO_KEYS = ["Address", "Name", "Vendor ID", "Device ID", "Vendor", "Product Name",
             "Firmware Version", "Product Code", "Serial Number", "Number Of Ports",
             "Event Mode"]


@pytest.fixture
def core(base):
    return P.SimMasterCore(base, "sim")


def test_two_cores_get_consecutive_serial_numbers(base):
    first, second = P.SimMasterCore(base, "sim1"), P.SimMasterCore(base, "sim2")
    assert (first.serial, second.serial) == ("00000001", "00000002")
    assert second.getMasterInfo()["Serial Number"] == "00000002"
    assert P.SimBaseDriver._masterSerial == 2


def test_master_info_has_the_eleven_keys_in_order(core):
    info = core.getMasterInfo()
    assert list(info) == INFO_KEYS
    assert info == {"Address": "sim", "Name": "Simulation", "Vendor ID": 31281, "Device ID": 1,
                    "Vendor": "Velmora", "Product Name": "Simulator", "Firmware Version": "1.2.3",
                    "Product Code": "Orvasko", "Serial Number": "00000001",
                    "Number Of Ports": 0, "Event Mode": "TMG"}


def test_serial_numbers_stay_distinct_when_cores_are_made_at_once(base):
    serials, start = [], threading.Barrier(8)

    def make(n):
        start.wait(timeout=HANG_LIMIT)
        for k in range(25):
            serials.append(P.SimMasterCore(base, "sim-%d-%d" % (n, k)).serial)

    threads = [threading.Thread(target=make, args=(n,)) for n in range(8)]
    run_together(threads)
    assert sorted(serials) == ["%.8d" % n for n in range(1, 201)]


def test_a_new_core(core, base):
    assert (core.baseDrv, core.address, core.mac, core.numPorts) == (base, "sim", None, 0)
    assert (core._valid, core._pluggedin, core._connected) == (True, False, False)
    assert core._simDeviceDrivers == {} and core._simDevices == {}
    for name in ["_iolMode", "_cfgPortMode", "_cfgDioMode", "_cfgDsMode", "_cfgIolRev",
                 "_cfgInspLevel", "_cfgVid", "_cfgDid", "_cfgPdInBytes", "_cfgPdOutBytes",
                 "_dataStorage", "evPdOutStatus", "pdOut", "_digitalOutput"]:
        assert getattr(core, name) == [], name
    assert core._pdStreamTimer is None and core._pdStreamData is None
    lock = core._commThreadLock
    assert lock.acquire(blocking=False) and not lock.acquire(blocking=False)
    lock.release()
    assert core.hasConnectionError() is True


@pytest.mark.parametrize("mode, stored", [("tmg", "TMG"), ("Std", "STD"), ("IFM", "IFM")])
def test_event_modes_in_any_letter_case(base, mode, stored):
    core = P.SimMasterCore(base, "sim", masterEventMode=mode)
    assert core._masterEventMode == stored
    assert core._useTmgEvents() is (stored == "TMG")
    assert P.SimMasterCore.checkMasterEventMode(mode) is None


def test_an_unknown_event_mode_is_refused_before_anything_is_made(base):
    with pytest.raises(ValueError, match="^Invalid simulation master event mode: tmgx$"):
        P.SimMasterCore(base, "sim", masterEventMode="tmgx")
    assert P.SimBaseDriver._masterSerial == 0


@pytest.mark.parametrize("address, text", [
    ("", "Missing simulation master address."),
    (None, "Missing simulation master address."),
    (5, "Simulation master address has to be a string."),
])
def test_addresses_that_are_refused(base, address, text):
    with pytest.raises(Brandolt.QuenlixException) as e:
        P.SimMasterCore(base, address)
    assert e.value.message == text
    assert P.SimBaseDriver._masterSerial == 0


def test_an_address_already_driven_is_refused_by_the_framework(base, registry):
    registry.addBaseDriver(TmgBase())
    FakeMasterDriver(registry=registry, address="sim", baseType=TmgBase)
    with pytest.raises(Brandolt.DriverException, match='^Sim master already active for "sim"$'):
        P.SimMasterCore(base, "sim")


def test_plug_in_and_unplug(core, frontend):
    core.plugin()
    assert core.pluggedin() is True and core.hasConnectionError() is False
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Simulation master already plugged in: sim$"):
        core.plugin()
    core.unplug()
    assert core.pluggedin() is False
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Simulation master already unplugged: sim$"):
        core.unplug()
    assert frontend._logger.lines() == ['INFO: Attached simulation master "sim".',
                                        'INFO: Detached simulation master "sim".']


def test_without_a_front_end_nothing_is_logged(core, monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    core.plugin()
    core.unplug()
    assert core.pluggedin() is False


def test_a_connected_core_is_unplugged_only_by_force(core):
    core.plugin()
    core._connected = True
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Simulation master has active connection: sim\. Use force to "
                             r"unplug anyway\.$"):
        core.unplug()
    assert core.pluggedin() is True
    core.unplug(True)
    assert core.pluggedin() is False
    assert core._checkActiveConnection(True) is None


def test_an_invalidated_core(core):
    core._valid = False
    with pytest.raises(Brandolt.DriverException, match="^Simulation master instance is invalid$"):
        core.checkValid()
    with pytest.raises(Brandolt.DriverException, match="^Simulation master instance is invalid$"):
        core.plugin()
    assert core.isValid() is False
    assert repr(core) == json.dumps({"SimMasterCore": "invalid"}, indent=4)
    assert repr(core) == '{\n    "SimMasterCore": "invalid"\n}'


def test_a_closed_base_driver_invalidates_the_core(core, base):
    assert core.isValid() is True and core.checkValid() is None
    base.close()
    assert core.isValid() is False
    with pytest.raises(Brandolt.DriverException, match="^" + SIM_INVALID.replace(".", r"\.")):
        core.checkValid()


def test_json_text(core, base):
    core.plugin()
    assert json.loads(repr(core)) == {"SimMasterCore": {
        "address": "sim", "driverInfo": base.getDriverInfo(),
        "masterInfo": core.getMasterInfo(), "mode": "Simulation", "connected": False,
        "pluggedin": True}}
    assert list(json.loads(repr(core))["SimMasterCore"]) == [
        "address", "driverInfo", "masterInfo", "mode", "connected", "pluggedin"]


def test_json_text_keeps_non_ascii_and_reports_a_failing_master_info(base):
    class Core(P.SimMasterCore):
        def getMasterInfo(self):
            raise Brandolt.DriverException("Maître indisponible")

    text = Core(base, "sim")._getInfo("Câble")
    assert "Câble" in text and "Maître" in text
    assert json.loads(text)["Câble"]["masterInfo"] == "Maître indisponible"


def test_discovery_record(core, base):
    bridge = core.getIoddMasterBridge()
    assert isinstance(bridge, K.IoddMasterBridge)
    assert (bridge._base, bridge.address, bridge.mac, bridge.vendorId, bridge.deviceId,
            bridge.name, bridge.vendor, bridge.productName, bridge.productCode,
            bridge.fwVersion, bridge.serial, bridge.special, bridge._master) == (
        base, "sim", None, 31281, 1, "Simulation", "Velmora", "Simulator", "Orvasko", "1.2.3",
        "00000001", None, None)


def test_the_family_of_simulated_masters():
    assert P.SimMasterCommon.getBaseDriverType() is P.SimBaseDriver
    assert P.SimMasterCommon.driverName() == "Sim"
    assert issubclass(P.SimMasterCore, P.SimMasterCommon)
    assert issubclass(P.SimMasterCommon, K.IoddMasterDriver)
    caps = K.IoddMasterDriver.MultiDataCapabilities
    assert P.SimMasterCore.multiDataCapabilities() == (
        caps.READ, caps.READ_PROCESSDATA, caps.READ_DIGITAL_INPUT, caps.WRITE,
        caps.WRITE_PROCESSDATA, caps.WRITE_DIGITAL_OUTPUT, caps.MULTI_PORT)


def test_the_standard_isdu_error_table_is_shared_not_copied():
    tables = K.CommonMasterDriver._isduErrors
    assert P.SimMasterCommon.isduErrorsDef is tables["STD"]
    assert P.SimMasterCore.isduErrorsDef is tables["STD"]
