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


@pytest.mark.parametrize("port", [0, 5])
def test_port_mode_and_configuration(master, port):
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
@pytest.mark.parametrize("port", [0, 3])
def test_the_fixed_configuration_is_accepted(master, port, kwargs):
    assert master.setPortConfig(port, **kwargs) is None
    assert master.getPortConfig(port)["modeCQ"] is Mode.OPERATE


@pytest.mark.parametrize("kwargs", [
    {"pinCQ": Mode.INACTIVE}, {"pinCQ": "OPERATE"}, {"pinDIO": 1},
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


def test_lost_device_info(master):
    assert (master.getLostDeviceInfo(0), master.getLostDeviceInfo(7)) == (False, False)
    master._processMasterEventsState(None, 5, 0, master.address, 0)
    assert (master.getLostDeviceInfo(0), master.getLostDeviceInfo(7)) == (True, False)
    del master._lostDevice      # a core without the communication mixin
    assert master.getLostDeviceInfo(0) is False

