"""The ioFly port model: one port, always operate, one fixed configuration
accepted; the status queries the master cannot answer are refused."""

import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterDriver

Mode = IoddMasterDriver.Mode
DioMode = IoddMasterDriver.DioMode
DsCfg = IoddMasterDriver.DataStorageCfg
IolVersion = IoddMasterDriver.IolVersion
Insp = IoddMasterDriver.InspectionLevel


def test_port_mode_and_configuration(master):
    port = 0
    assert master.getPortMode(port) is Mode.OPERATE
    config = master.getPortConfig(port)
    assert list(config.items()) == [
        ("modeCQ", Mode.OPERATE), ("modeDIO", DioMode.DISABLED), ("iolRev", "1.1"),
        ("DS", DsCfg.DISABLED), ("inspLevel", Insp.NO_CHECK), ("vid", 0), ("did", 0),
        ("inBytes", None), ("outBytes", None), ("status", "ok")]
    config["vid"] = 7
    assert master.getPortConfig(port) is not config and master.getPortConfig(port)["vid"] == 0


def test_configuration_asks_the_port_mode_through_self(master, monkeypatch):
    monkeypatch.setattr(type(master), "getPortMode", lambda self, port, noLock=False: "asked")
    assert master.getPortConfig(0)["modeCQ"] == "asked"


@pytest.mark.parametrize("kwargs", [
    {}, {"pinCQ": Mode.OPERATE}, {"pinCQ": 8, "pinDIO": 0}, {"iolVer": 17, "dsCfg": 0},
    {"inBytes": 2, "outBytes": 1}, {"pinCQ": None, "vid": None, "did": None, "check": False},
    {"inspLevel": 0, "vid": 0, "did": 0, "lastPort": False, "noLock": True},
])
def test_the_fixed_configuration_is_accepted(master, kwargs):
    assert master.setPortConfig(0, **kwargs) is None
    assert master.getPortConfig(0)["modeCQ"] is Mode.OPERATE


@pytest.mark.parametrize("kwargs", [
    {"pinCQ": Mode.INACTIVE}, {"pinDIO": 1},
    {"iolVer": IolVersion.IOL_10}, {"dsCfg": DsCfg.ENABLED}, {"inspLevel": 1},
    {"vid": 5}, {"did": 1},
    {"pinCQ": Mode.OPERATE, "did": 9},   # every item is looked at
])
def test_any_other_configuration_is_refused(master, kwargs):
    with pytest.raises(Brandolt.NotSupportedError) as e:
        master.setPortConfig(0, **kwargs)
    assert str(e.value) == "Not supported by this master"


@pytest.mark.parametrize("call", [
    lambda m: m.getStatusEventAvailable(),
    lambda m: m.getStatusEventAvailable(0),
    lambda m: m.getStatusPdInvalid(0),
    lambda m: m.isWrongDevice(object()),
])
def test_refused_status_queries(master, call):
    with pytest.raises(Brandolt.NotSupportedError) as e:
        call(master)
    assert str(e.value) == "Not supported by this master"


def test_port_hooks(master):
    assert master._activatePorts() == [0]
    assert master._activatePorts([5], {"activatePorts": "off"}, noLock=True) == [0]
    assert master._checkAndReactivateIolinkMode(0, Mode.INACTIVE, checkConn=True,
                                                noLock=True) == 0
    assert master._readPortModes() is None
    assert master._getWrongDeviceInfo(0) is False


@pytest.mark.parametrize("call", [
    lambda m: m.getPortMode(1), lambda m: m.getPortConfig(5), lambda m: m.setPortConfig(1),
    lambda m: m.getLostDeviceInfo(7), lambda m: m.getPortMode(-1),
])
def test_a_port_the_master_lacks_is_refused(master, call):
    with pytest.raises(IndexError, match=r"^port -?\d+ out of range \(ports 0 to 0\)$"):
        call(master)


def test_a_setting_that_is_no_member_is_refused_as_such(master):
    with pytest.raises(ValueError, match="^pinCQ 'OPERATE' is not a member"):
        master.setPortConfig(0, pinCQ="OPERATE")


def test_lost_device_info(master):
    assert master.getLostDeviceInfo(0) is False
    master._processMasterEventsState(None, 5, 0, master.address, 0)
    assert master.getLostDeviceInfo(0) is True
    del master._lostDevice      # a core without the communication mixin
    assert master.getLostDeviceInfo(0) is False

