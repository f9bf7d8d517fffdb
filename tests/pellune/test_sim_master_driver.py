"""The simulation master driver: construction with lists shared with its core,
connect and disconnect with their refusals, the plug-in state and the
simulated loss of a master, the port count, and the information it gives."""

import json

import pytest

from fakes.device_driver import FakeDeviceDriver, attach_sim
from fakes.frontend import FakeSimIodd
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

Mode = K.IoddMasterDriver.Mode
M = K.IoddMasterDriver

# The per-port lists of the core and their entries for a new port.
CORE_LISTS = {
    "_iolMode": -1, "_cfgPortMode": Mode.INACTIVE, "_cfgDioMode": M.DioMode.INPUT,
    "_cfgDsMode": M.DataStorageCfg.DISABLED, "_cfgIolRev": M.IolVersion.IOL_11,
    "_cfgInspLevel": M.InspectionLevel.NO_CHECK, "_cfgVid": 0, "_cfgDid": 0,
    "_cfgPdInBytes": 32, "_cfgPdOutBytes": 32, "_dataStorage": None,
    "evPdOutStatus": [False, True], "pdOut": bytearray(1), "_digitalOutput": 0,
}
DRIVER_LISTS = {"_inspLevels": None, "_portModes": None, "_dioModes": None, "events": None,
                "eventCounters": 0}


def port_lists(master):
    lists = {name: getattr(master.core, name) for name in CORE_LISTS}
    lists.update({name: getattr(master, name) for name in DRIVER_LISTS})
    return lists


def test_a_new_master(sim, master, registry):
    for name, entry in {**CORE_LISTS, **DRIVER_LISTS}.items():
        assert port_lists(master)[name] == [entry] * 16, name
    status = master.core.evPdOutStatus
    assert len({id(s) for s in status}) == 16 and len({id(b) for b in master.core.pdOut}) == 16
    for name in ["_inspLevels", "_portModes", "_dioModes", "_commThreadLock"]:
        assert getattr(master, name) is getattr(master.core, name), name
    assert master.commands is K.IoddMasterDriver._emptyCommands
    assert (master.address, master.baseDrv, master.numPorts, master.core.numPorts) == (
        "sim", sim, 16, 16)
    assert (master._wrongDevice, master._lostDevice) == ({}, {})
    assert (master.pluggedin(), master.connected(), master.core._connected) == (True, False,
                                                                                False)
    assert master.getMasterInfo() is None and master.getDeviceInfo() is None
    with pytest.raises(Brandolt.MasterNotConnectedException):
        master.getDevices()
    assert registry.getMasterDriver("sim") is master
    assert master.hasIolink(0) == -1


def test_construction_logs_and_plugs_in(sim, frontend):
    P.SimMasterDriver(sim, "m2", numPorts=2)
    assert frontend._logger.lines()[-2:] == ['INFO: Created simulation master "m2".',
                                             'INFO: Attached simulation master "m2".']


def test_too_many_ports_fail_the_construction_before_the_plug_in(sim, registry, frontend):
    with pytest.raises(Brandolt.QuenlixException, match=r"^Max\. number of ports exceeded"):
        P.SimMasterDriver(sim, "m2", numPorts=1025)
    assert 'INFO: Attached simulation master "m2".' not in frontend._logger.lines()
    assert not registry.checkMasterDriver("m2")
    assert P.SimMasterDriver(sim, "m3", numPorts=1024).numPorts == 1024


def test_an_address_with_a_master_is_refused(sim):
    with pytest.raises(Brandolt.DriverException, match='^Sim master already active for "sim"$'):
        P.SimMasterDriver(sim, "sim")


def test_constructed_connected(sim, registry):
    master = P.SimMasterDriver(sim, "m2", {"activatePorts": "off"}, connect=True, numPorts=2)
    assert master.connected() is True and master.core._connected is True
    assert registry.getActiveMasterDriver("m2") is master and registry.getMasterDriver("m2") is master


def test_a_master_that_cannot_be_registered_does_not_stay_connected(sim, registry, monkeypatch):
    def refuse(address, drv):
        raise Brandolt.DriverException("Master already registered for %s." % address)

    monkeypatch.setattr(registry, "addMasterDriver", refuse)
    with pytest.raises(Brandolt.DriverException, match="^Master already registered for m2"):
        P.SimMasterDriver(sim, "m2", {"activatePorts": "off"}, connect=True, numPorts=2)
    assert registry.getActiveMasterAddresses() == []
    assert not registry.checkMasterDriver("m2")


# -- connect ----------------------------------------------------------------------


@pytest.mark.parametrize("options, activatePorts, expected", [
    (None, True, [Mode.OPERATE, Mode.PREOPERATE, Mode.OPERATE, Mode.OPERATE]),
    ({"activatePorts": "off"}, True,
     [Mode.INACTIVE, Mode.PREOPERATE, Mode.SIO_INPUT, Mode.OPERATE]),
    (None, False, [Mode.INACTIVE, Mode.PREOPERATE, Mode.SIO_INPUT, Mode.OPERATE]),
    ({"portMode": "PreOperate"}, True,
     [Mode.PREOPERATE, Mode.PREOPERATE, Mode.PREOPERATE, Mode.OPERATE]),
])
def test_connect_activates_the_ports(sim, options, activatePorts, expected):
    master = sim.createSimMasterDriver("m4", 4)
    for port, mode in [(1, Mode.PREOPERATE), (2, Mode.SIO_INPUT), (3, Mode.OPERATE)]:
        master.core.setPortConfig(port, mode)
    master.connect(options, activatePorts=activatePorts)
    assert master.core._cfgPortMode == expected
    assert master.connected() is True


def test_connect_registers_records_and_starts_event_polling(master, registry, stats):
    master.connect({"activatePorts": "off"})
    assert registry.getActiveMasterDriver("sim") is master
    assert master._eventTimer is not None
    assert stats.getMasterStatistics(master).masterConnectDuration.count == 1
    with pytest.raises(Brandolt.DriverException, match="^Master already connected: sim$"):
        master.connect()


def test_a_checking_connect_starts_no_event_polling(master, registry):
    master.connect({"activatePorts": "off"}, check=True)
    assert master.connected() is True and registry.getActiveMasterDriver("sim") is master
    assert master._eventTimer is None


def test_an_unplugged_master_does_not_connect(master, registry):
    master.unplug()
    with pytest.raises(Brandolt.SimNotPluggedinException,
                       match="^Simulation device or master not plugged in$"):
        master.connect()
    assert (master.connected(), master.core._connected) == (False, False)


def test_a_failing_activation_leaves_the_master_disconnected(master, registry):
    with pytest.raises(ValueError):
        master.connect({"portMode": "sideways"})
    assert (master.connected(), master.core._connected) == (False, False)
    assert registry.getActiveMasterAddresses() == []
    master.connect({"activatePorts": "off"})
    assert master.connected() is True


# -- disconnect -----------------------------------------------------------------


def test_disconnect(master, registry):
    master.connect()
    assert master.core._iolMode == [2] * 16
    master.disconnect()
    assert (master.connected(), master.core._connected, master._eventTimer) == (False, False,
                                                                                None)
    assert master.core._iolMode == [-1] * 16
    assert registry.getActiveMasterAddresses() == []
    with pytest.raises(Brandolt.DriverException, match='^Master "sim" already disconnected.$'):
        master.disconnect()
    master.disconnect(removeDriverOrigin=True)  # the registry's own take-down runs anyway
    assert master.core._iolMode == [-1] * 16


def test_disconnect_sets_the_disconnect_port_mode(master):
    master.connect()
    master.disconnect({"disconnectPortMode": "inactive"})
    assert master.core._cfgPortMode == [Mode.INACTIVE] * 16


def test_a_disconnect_refused_for_connected_devices_changes_nothing(master, registry):
    master.connect()
    timer = master._eventTimer
    device = FakeDeviceDriver(registry, master=master, port=2)
    device.connect()
    with pytest.raises(Brandolt.QuenlixException,
                       match=r"^Master has active connections to devices: sim\. Use force to "
                             r"disconnect anyway\.$"):
        master.disconnect()
    assert master._eventTimer is timer and master.connected() is True
    assert master.core._iolMode == [2] * 16
    master.disconnect(force=True)
    assert (master.connected(), device._connected) == (False, False)
    assert registry.getActiveMasterAddresses() == []


# -- plug-in state and the simulated loss of a master -------------------------------


def test_a_connected_master_is_unplugged_only_by_force(master):
    master.connect()
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Simulation master has active connection: sim\. Use force"):
        master.unplug()
    assert master.pluggedin() is True


def test_a_lost_master_comes_back(master):
    master.connect()
    master.unplug(True)
    assert master.connected() is True and master.hasConnectionError() is True
    for call in [master.getDevices, master.getMasterInfo, master.getDeviceInfo,
                 lambda: master.getPortConfig(0), master.readEvent]:
        with pytest.raises(Brandolt.CommunicationFailedError, match="^Communication failed$"):
            call()
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Master not found: sim - Simulator \(Orvasko\)$"):
        master.reconnect()
    master.plugin()
    assert master.hasConnectionError() is False and master.reconnect() is None
    assert master.getMasterInfo()["Product Code"] == "Orvasko"
    assert master.getPortConfig(0)["status"] == "ok"


def test_not_connected_is_reported_before_unplugged(master):
    master.unplug()
    with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
        master._checkComm()
    assert master.getMasterInfo() is None


# -- the port count ------------------------------------------------------------------


def test_ports_grow_and_shrink_in_every_list_at_once(master):
    master.core.setPortConfig(3, Mode.OPERATE)
    master.setNumPorts(20)
    assert {name: len(lst) for name, lst in port_lists(master).items()} == dict.fromkeys(
        port_lists(master), 20)
    master.core.setPortConfig(18, Mode.OPERATE)
    master.setNumPorts(16)
    assert {len(lst) for lst in port_lists(master).values()} == {16}
    assert master._portModes is master.core._portModes
    master.setNumPorts(20)
    assert master.core._cfgPortMode[16:] == [Mode.INACTIVE] * 4
    assert master.core._cfgPortMode[3] == Mode.OPERATE
    assert (master.numPorts, master.core.numPorts) == (20, 20)
    assert master.getMasterInfo() is None
    master.setNumPorts(0)
    assert port_lists(master)["pdOut"] == []


@pytest.mark.parametrize("count, error, text", [
    (1025, Brandolt.QuenlixException, r"^Max\. number of ports exceeded \(max\. 1024\)$"),
    (-1, ValueError, "^Number of ports must not be negative: -1$"),
    (4, Brandolt.QuenlixException,
     r"^Cannot remove connected ports\. Please disconnect them first\.$"),
    (5, Brandolt.QuenlixException, r"^Cannot remove connected ports"),
])
def test_refused_port_counts_change_nothing(master, count, error, text):
    attach_sim(master, 5)
    before = {name: list(lst) for name, lst in port_lists(master).items()}
    with pytest.raises(error, match=text):
        master.setNumPorts(count)
    assert {name: list(lst) for name, lst in port_lists(master).items()} == before
    assert master.numPorts == 16
    master.setNumPorts(6)
    assert master.numPorts == 6


def test_removed_ports_take_their_waiting_events_and_device_states_along(master):
    master.connect({"activatePorts": "off"}, check=True)
    for port in [2, 12, 3, 14]:
        master.triggerEvent(port, 16, K.Korvane.EventType.ERROR,
                            K.Korvane.EventMode.APPEARED)
    assert set(master._lostDevice) == {2, 3, 12, 14}
    master.setNumPorts(10)
    assert list(master.eventOrder) == [2, 3]
    assert set(master._lostDevice) == {2, 3}
    assert [master.readEvent()[0] for _ in range(3)] == [2, 3, None]


# -- information ------------------------------------------------------------------


def test_device_information(master):
    master.connect({"activatePorts": "off"})
    attach_sim(master, 1, info={"vendorName": "Velmora"})
    assert master.getDeviceInfo(0) == {}
    assert master.getDeviceInfo([0]) == [{}]
    assert master.getDeviceInfo(1) == {"vendorName": "Velmora"}
    assert master.getDeviceInfo([1, 0]) == [{"vendorName": "Velmora"}, {}]
    assert len(master.getDeviceInfo()) == 16


@pytest.mark.parametrize("wrongInspection, lost, wrong", [
    (False, False, False), (False, True, False), (True, False, True), (True, True, False)])
def test_a_lost_device_is_no_wrong_device(master, wrongInspection, lost, wrong):
    iodd = FakeSimIodd(wrongInspection=wrongInspection, lost=lost)
    assert master.isWrongDevice(iodd) is wrong


def test_device_states_and_text_form(master):
    assert (master._getWrongDeviceInfo(3), master.getLostDeviceInfo(3)) == (None, False)
    master._wrongDevice[3], master._lostDevice[3] = True, True
    assert (master._getWrongDeviceInfo(3), master.getLostDeviceInfo(3)) == (True, True)
    shown = json.loads(repr(master))["SimMasterDriver"]
    assert (shown["address"], shown["connected"], shown["pluggedin"]) == ("sim", False, True)
    assert master.getIoddMasterBridge().serial == "00000001"
