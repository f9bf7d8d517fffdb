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


@pytest.mark.parametrize("port, error", [
    (1, IndexError), (99, IndexError), (-1, IndexError), (2**64, IndexError),
    (None, TypeError), ("1", TypeError), (1.0, TypeError),
])
@pytest.mark.parametrize("query", ["getPortMode", "getPortConfig"])
def test_the_port_queries_refuse_a_port_the_master_lacks(master, query, port, error):
    # The master has one port, port 0: it tells no mode or configuration of
    # another.
    with pytest.raises(error, match=r"^port "):
        getattr(master, query)(port)


@pytest.mark.parametrize("port", [1, 5, -1, 2**64, "x", None])
def test_the_port_hooks_answer_for_the_one_port_whatever_port_is_given(master, port):
    # The setting and the framework's port hooks send, store and configure
    # nothing: the master's one port is examined by none of them.
    assert master.setPortConfig(port, pinCQ=None) is None
    assert master._activatePorts(port, {"activatePorts": "off"}) == [0]
    assert master._getWrongDeviceInfo(port) is False
    assert master.getLostDeviceInfo(port) is False


@pytest.mark.parametrize("kwargs", [
    {"pinCQ": "OPERATE"}, {"iolVer": "IOL_11"}, {"dsCfg": "DISABLED"},
    {"pinCQ": DioMode.DISABLED}, {"pinCQ": 1.5}, {"vid": "0"}, {"did": [0]},
])
def test_a_setting_of_another_kind_is_refused_as_not_supported(master, kwargs):
    # compared by value: a member's name as text is not the member
    with pytest.raises(Brandolt.NotSupportedError) as e:
        master.setPortConfig(0, **kwargs)
    assert str(e.value) == "Not supported by this master"


@pytest.mark.parametrize("kwargs", [
    {"pinCQ": 8.0}, {"inBytes": "x", "outBytes": -1}, {"lastPort": "no", "check": None},
])
def test_settings_equal_by_value_or_not_examined_are_accepted(master, kwargs):
    assert master.setPortConfig(0, **kwargs) is None


class Compared:
    """A setting that counts how often it is compared (equal to OPERATE)."""

    def __init__(self):
        self.comparisons = 0

    def __eq__(self, other):
        self.comparisons += 1
        return other == Mode.OPERATE

    def __ne__(self, other):
        self.comparisons += 1
        return other != Mode.OPERATE

    __hash__ = None


def test_a_setting_is_compared_once_where_it_enters(master):
    setting = Compared()
    assert master.setPortConfig(0, pinCQ=setting) is None
    assert setting.comparisons == 1
    assert master.setPortConfig.__converters__["pinCQ"] == (
        "setting: pinCQ, None or a value compared with IoddMasterDriver.Mode.OPERATE")


def test_lost_device_info(master):
    assert master.getLostDeviceInfo(0) is False
    master._processMasterEventsState(None, 5, 0, master.address, 0)
    assert master.getLostDeviceInfo(0) is True
    del master._lostDevice      # a core without the communication mixin
    assert master.getLostDeviceInfo(0) is False

