"""The simulated device core: the state of a new core, its validity, plug-in
and connection checks, and the JSON text it gives of itself."""

import json

import pytest

from fakes.frontend import FakeSimIodd
from fakes.master_driver import FakeSimMaster
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P


@pytest.fixture
def iodd():
    return FakeSimIodd()


@pytest.fixture
def core(base, iodd):
    """A core of no master yet, as an unplugged device has it."""
    return P.SimCore(None, None, iodd, base)


@pytest.fixture
def master(base):
    return FakeSimMaster(base)


def plug(core, master, port=1):
    """Attach the core to port of master, as plugging the device in does."""
    core.master, core.port, core._pluggedin = master, port, True


def test_a_new_core(core, base, iodd):
    assert (core.core, core._valid, core._pluggedin, core._masterBak) == (None, True, False, None)
    assert (core.baseDrv, core.master, core.port, core.iodd) == (base, None, None, iodd)
    assert (core._blobId, core._blobState, core._blobData, core._maxBlobSize) == (0, 0, {}, {})
    assert (core._maxIsduSize, core._blobPointer, core._blobChunkDuration) == (201, 0, 0.001)
    assert (core._connectediodd, core._connected) == (None, False)
    assert (core.readDefaultIfEmpty, core.readZeroIfEmpty) == (True, True)
    assert (core._blockWriteData, core._blockParamWriteCheckDataCallback,
            core._writeCallback) == ({}, None, {})
    assert (core.event, core.pdInInvalid, core.pdIndex, core.diIndex) == ([], [True], -1, -1)
    assert isinstance(core.stat, Brandolt.DevStatistics)
    # what the reset gives
    assert set(core.data) == {0, *range(16, 25)}
    assert (core.vendorId, core.deviceId, core._isduSupport) == (31281, 3, True)
    assert (core._dsState, core._blockparamState) == (P.SimCore.ParamState.INACTIVE,) * 2
    assert (core._dsUploadReq, core._digitalInput) == (False, 0)
    assert (core.pdInByteLength, core.pdOutByteLength, core.pdIn) == (2, 2, [bytearray(2)])
    assert (core.isValid(), core.pluggedin(), core.connected()) == (True, False, False)
    assert core.checkValid() is None


def test_a_core_takes_its_base_driver_from_its_master(master, iodd):
    core = P.SimCore(master, 2, iodd)
    assert (core.baseDrv, core.master, core.port) == (master.baseDrv, master, 2)


def test_param_state():
    ParamState = P.SimCore.ParamState
    assert [(m.name, m.value) for m in ParamState] == [
        ("INACTIVE", 0), ("UPLOAD", 1), ("DOWNLOAD", 2)]
    assert ParamState.UPLOAD == 1 and ParamState.__doc__ == "Block parameter/data storage state."


def test_the_family_of_simulated_devices(core, iodd):
    assert P.SimCommon.getBaseDriverType() is P.SimBaseDriver
    assert issubclass(P.SimCore, P.SimCommon) and issubclass(P.SimCommon, K.Korvane)
    assert P.SimCore.driverName() == "Sim"
    assert core.hasIolink() == core.hasIolink(True) == 2
    iodd._isSimDevice = "yes"
    assert core.isSimDevice() == "yes"


@pytest.mark.parametrize("connected, force, raises", [
    (False, False, False), (False, True, False), (True, True, False), (True, False, True)])
def test_active_connection_guard(core, master, connected, force, raises):
    plug(core, master, 3)
    core._connected = connected
    if not raises:
        assert core._checkActiveConnection(force) is None
        return
    with pytest.raises(Brandolt.QuenlixException) as e:
        core._checkActiveConnection(force)
    assert e.value.message == ("Simulation device has active connection: sim port 3. Use force "
                               "to unplug from master anyway.")


@pytest.mark.parametrize("current, backup, named", [
    (None, "old", "old"),
    (None, None, "undefined"),
])
def test_active_connection_guard_names_the_last_master(core, base, current, backup, named):
    core._connected, core.port = True, 0
    core.master = current
    core._masterBak = None if backup is None else FakeSimMaster(base, backup)
    with pytest.raises(Brandolt.QuenlixException, match="^Simulation device has active "
                       "connection: %s port 0\\. " % named):
        core._checkActiveConnection(False)


def test_plugged_in_check(core, master):
    with pytest.raises(Brandolt.SimNotPluggedinException,
                       match="^Simulation device or master not plugged in$"):
        core._checkPluggedIn()
    core._pluggedin = True  # but no master
    with pytest.raises(Brandolt.SimNotPluggedinException):
        core._checkPluggedIn()
    plug(core, master)
    assert core._checkPluggedIn() is None
    master.core.unplug()
    with pytest.raises(Brandolt.SimNotPluggedinException):
        core._checkPluggedIn()


def test_an_invalidated_core(core, base):
    core._valid = False
    base.close()
    with pytest.raises(Brandolt.DriverException, match="^Simulation device is invalid$"):
        core.checkValid()
    assert core.isValid() is False
    assert repr(core) == '{\n    "SimCore": "invalid"\n}'


def test_a_closed_base_driver_invalidates_the_core(core, base):
    base.close()
    assert core.isValid() is False
    with pytest.raises(Brandolt.DriverException, match="^Simulation base and its components"):
        core.checkValid()


def test_json_text_of_an_unplugged_core(core, base):
    info = json.loads(repr(core))["SimCore"]
    assert list(info) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                          "pluggedin", "deviceInfo"]
    try:  # the identification, or the text of its failure
        deviceInfo = core.getDeviceInfo()
    except Exception as e:
        deviceInfo = str(e)
    assert info == {"address": "undefined", "port": "undefined",
                    "driverInfo": base.getDriverInfo(), "masterInfo": "undefined",
                    "mode": "Simulation", "connected": False, "pluggedin": False,
                    "deviceInfo": "undefined" if deviceInfo is None else deviceInfo}


def test_json_text_of_a_plugged_core(base, iodd, master):
    class Core(P.SimCore):
        def getDeviceInfo(self):
            return {"vendorName": "Velmora"}

    core = Core(None, None, iodd, base)
    plug(core, master, 2)
    info = json.loads(core._getInfo("Gerät"))["Gerät"]
    assert (info["address"], info["port"], info["pluggedin"]) == ("sim", 2, True)
    assert info["masterInfo"] == master.core.getMasterInfo()
    assert info["deviceInfo"] == {"vendorName": "Velmora"}


def test_json_text_reports_each_failure_on_its_own(base, iodd, master):
    class Core(P.SimCore):
        def getMasterInfo(self):
            raise Brandolt.DriverException("no master info")

        def getDeviceInfo(self):
            return {"productName": "Sensor"}

    core = Core(None, None, iodd, base)
    plug(core, master)
    info = json.loads(repr(core))["SimCore"]
    assert (info["masterInfo"], info["deviceInfo"]) == ("no master info",
                                                        {"productName": "Sensor"})


def test_json_text_lets_an_interrupt_through(base, iodd):
    class Core(P.SimCore):
        def getDeviceInfo(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        repr(Core(None, None, iodd, base))
