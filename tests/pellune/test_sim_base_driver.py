"""The simulator's base driver: construction from its options and the one
active instance, discovery, master look-up, creation and removal, the
simulated devices plugged into no master, and closing (also of a driver that
is no longer the registered one, and at interpreter exit)."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from fakes.child import WHOLE_LIMIT
from fakes.device_driver import FakeSim, attach_sim, make_sim
from fakes.frontend import FakeIodd, FakeIoddMaster, FakeSimIodd
from fakes.threads import never_free
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

SIM_INVALID = ("Simulation base and its components are invalid. Please create new simulation "
               "components!")


def test_a_simulated_master_is_driven_through_the_base_driver(sim):
    assert sim.getSimMasterAddresses() == ["sim"]
    master = sim.getMaster("sim")
    master.connect({"activatePorts": "off"})
    assert master.connected() is True
    master.unplug(True)
    with pytest.raises(Brandolt.CommunicationFailedError):
        master.getDevices()
    master.plugin()
    assert master.getDevices() == []
    with pytest.raises(Brandolt.QuenlixException,
                       match=r"^Max\. number of ports exceeded \(max\. 1024\)$"):
        master.setNumPorts(1025)
    with pytest.raises(Brandolt.DriverException, match=r"^Sim already active\.$"):
        P.SimBaseDriver()


def test_a_new_driver(sim, registry, master):
    assert sim._active is True and sim.checkValid() is None
    assert registry.getBaseDriver(P.SimBaseDriver) is sim
    assert sim.getDriverInfo() == {"name": "Sim", "version": "1.8.0", "build": "0010",
                                   "date": "2025/09/05"}
    assert (master.numPorts, master.core._masterEventMode) == (16, "TMG")
    assert (master.pluggedin(), master.connected()) == (True, False)
    assert registry.getMasterDriver("sim") is master
    assert registry.getDriverAddresses(P.SimBaseDriver) == ["sim"]
    assert (sim._simMasters, sim._simUnassignedDeviceDrivers, sim._simUnassignedDevices) == (
        {}, [], [])


def test_the_driver_family():
    assert P.SimBaseDriver.driverName() == "Sim"
    assert P.SimBaseDriver.getMasterDriverType() is P.SimMasterDriver
    assert P.SimBaseDriver.exist() == ("sim", False, None, None)
    assert issubclass(P.SimBaseDriver, K.IoddBaseDriver)
    assert issubclass(P.SimMasterDriver, P.SimMasterCommon)
    assert not issubclass(P.SimMasterDriver, P.SimMasterCore)


def test_without_an_initial_master(sim_classes, registry):
    sim = P.SimBaseDriver(options={"initMaster": ""})
    assert (sim.discover(), sim.getSimMasterDrivers(), sim.getSimMasterAddresses()) == ([], [],
                                                                                        [])
    assert registry.getMasterAddresses() == []
    sim.close()


def test_the_event_mode_option_is_handed_on_as_given(sim_classes):
    sim = P.SimBaseDriver(options={"masterEventMode": "std", "initMaster": "m1"})
    assert sim.getSimMasterAddresses() == ["m1"]
    assert sim.getMaster("m1").core._masterEventMode == "STD"
    sim.close()


def test_an_unknown_event_mode_registers_nothing(sim_classes, registry):
    with pytest.raises(ValueError, match="^Invalid simulation master event mode: xyz$"):
        P.SimBaseDriver(options={"masterEventMode": "xyz"})
    assert not registry.checkBaseDriverActive(P.SimBaseDriver)
    assert registry.getMasterAddresses() == []
    P.SimBaseDriver().close()


def test_a_failing_initial_master_closes_the_driver(sim_classes, registry, monkeypatch):
    def refuse(self, address, numPorts, masterEventMode=None, options=None):
        raise Brandolt.DriverException("no master today")

    monkeypatch.setattr(P.SimBaseDriver, "createSimMasterDriver", refuse)
    with pytest.raises(Brandolt.DriverException, match="^no master today$"):
        P.SimBaseDriver()
    assert not registry.checkBaseDriverActive(P.SimBaseDriver)


def test_a_refused_second_driver_leaves_the_first_alone(sim, registry, master):
    with pytest.raises(Brandolt.DriverException):
        P.SimBaseDriver()
    gc.collect()
    assert registry.getBaseDriver(P.SimBaseDriver) is sim
    assert master.isValid() is True and registry.getMasterDriver("sim") is master


# -- discovery and look-up ---------------------------------------------------------


def test_discovery(sim, stats):
    other = sim.createSimMasterDriver("m2", 4)
    record = sim.discover("m2")
    assert isinstance(record, K.IoddMasterBridge)
    assert (record.address, record.serial, record.productName) == ("m2", "00000002", "Simulator")
    assert sim.discover("nowhere") == []
    everything = sim.discover()
    assert [r.address for r in everything] == ["sim", "m2"]
    assert everything[1].serial == other.core.serial
    figures = stats.getMasterStatistics(sim, "Sim")
    assert (figures.discoveryAddrDuration.count, figures.discoveryAllDuration.count) == (2, 1)


def test_a_single_master_is_discovered_as_a_list_of_one(sim):
    assert [r.address for r in sim.discover()] == ["sim"]


def test_get_master(sim, master):
    assert sim.getMaster("sim") is master
    assert sim.getMaster(master.getIoddMasterBridge()) is master
    assert master.connected() is False


@pytest.mark.parametrize("target, text", [
    ("nowhere", 'Simulation master "nowhere" not found.'),
    (None, 'Simulation master "None" not found.'),
    (["sim"], "Simulation master \"['sim']\" not found."),
])
def test_get_master_of_no_single_master(sim, target, text):
    with pytest.raises(Brandolt.CouldNotOpenMasterException) as e:
        sim.getMaster(target)
    assert e.value.message == text


def test_get_master_connects_when_asked(sim, master):
    assert sim.getMaster("sim", {"activatePorts": "off"}, connect=True) is master
    assert master.connected() is True
    assert master.getPortModes() == [K.IoddMasterDriver.Mode.INACTIVE] * 16


def test_discovery_blinking_is_refused(sim):
    with pytest.raises(Brandolt.DriverException,
                       match="^Simulator does not support discovery blinking$"):
        sim.discoveryBlink("sim")


@pytest.mark.parametrize("address, expected", [
    (None, ["sim", "m2", "m3"]),
    ("m2", "m2"),
    (["m3", "sim"], ["m3", "sim"]),
    (("m2",), "m2"),
    ([], []),
])
def test_get_sim_master_drivers(sim, address, expected):
    sim.createSimMasterDriver("m2", 2)
    sim.createSimMasterDriver("m3", 2)
    found = sim.getSimMasterDrivers(address)
    names = [m.address for m in found] if isinstance(found, list) else found.address
    assert names == expected


def test_get_sim_master_drivers_stops_at_the_first_unknown_address(sim):
    with pytest.raises(Brandolt.QuenlixException, match='^Simulation master "m9" not found.$'):
        sim.getSimMasterDrivers(["sim", "m9", "m8"])


# -- creation and removal of masters ----------------------------------------------


def test_create_a_master(sim, registry):
    master = sim.createSimMasterDriver("m2", 8)
    assert (master.address, master.numPorts, master.core._masterEventMode) == ("m2", 8, "TMG")
    assert (master.baseDrv, master.pluggedin(), master.connected()) == (sim, True, False)
    assert sim.getSimMasterDrivers("m2") is master and registry.getMasterDriver("m2") is master
    ifm = sim.createSimMasterDriver("m3", 2, "ifm")
    assert ifm.core._masterEventMode == "IFM"


def test_an_address_in_use_is_refused_before_a_master_is_built(sim):
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Simulation master is already existing: sim$"):
        sim.createSimMasterDriver("sim", 4)
    assert P.SimBaseDriver._masterSerial == 1


@pytest.mark.parametrize("numPorts, mode, error", [
    ("4", None, TypeError), (-1, None, ValueError), (2**64, None, Brandolt.QuenlixException),
    (4, 5, ValueError), (4, "bogus", ValueError),
])
def test_a_refused_master_leaves_no_trace(sim, registry, numPorts, mode, error):
    # refused before its core is made: the address stays free and the serial
    # numbers of the masters made later go on without a gap
    with pytest.raises(error):
        sim.createSimMasterDriver("m2", numPorts, mode)
    assert P.SimBaseDriver._masterSerial == 1
    assert not sim.isSimMasterDriver("m2") and not registry.checkMasterDriver("m2")
    assert sim.createSimMasterDriver("m2", 4).core.serial == "00000002"


def test_remove_a_connected_master(sim, master, registry, frontend):
    master.connect({"activatePorts": "off"})
    registry.addIoddMaster(FakeIoddMaster(master))
    sim.removeSimMasterDriver("sim")
    assert (master.connected(), master.core._connected, master.pluggedin()) == (False, False,
                                                                                False)
    assert master.isValid() is False
    assert sim.getSimMasterAddresses() == [] and registry.getMasterAddresses() == []
    assert registry.getActiveMasterAddresses() == []
    assert registry.getIoddMaster(P.SimBaseDriver, "sim") is None
    assert frontend._logger.lines()[-1] == 'INFO: Removed simulation master "sim".'
    with pytest.raises(Brandolt.DriverException, match="^Simulation master instance is invalid$"):
        master.connect()
    assert sim.createSimMasterDriver("sim", 2).isValid() is True


def test_remove_an_unknown_master(sim):
    with pytest.raises(Brandolt.QuenlixException, match="^Simulation master not found: m9$"):
        sim.removeSimMasterDriver("m9")


def test_a_master_with_devices_is_removed_only_by_force(sim, master, registry, monkeypatch):
    removed = []
    monkeypatch.setattr(type(master), "removeSimDevice",
                        lambda self, simdrv, force=False: removed.append((simdrv.port, force)),
                        raising=False)
    device = attach_sim(master, 3)
    with pytest.raises(Brandolt.QuenlixException,
                       match=r"^Simulation master has attached devices: sim\. Use force to "
                             r"remove also the devices\.$"):
        sim.removeSimMasterDriver("sim")
    assert removed == [] and master.isValid() is True
    assert registry.getMasterDriver("sim") is master and sim.getSimMasterAddresses() == ["sim"]
    assert master.getSimDevices() == [device.iodd]
    sim.removeSimMasterDriver("sim", force=True)
    assert removed == [(3, True)] and master.isValid() is False


def test_a_device_whose_front_end_never_linked_it_goes_with_its_master(sim, master):
    # the front end failed between createSimDevice and linking its object
    iodd = FakeSimIodd()
    simdrv = master.createSimDevice(2, iodd)
    assert iodd._simdrv is None
    sim.removeSimMasterDriver("sim", force=True)
    assert master.isValid() is False and simdrv.core._valid is False
    assert dict(master.core._simDeviceDrivers) == {} and simdrv.pluggedin() is False


# -- simulated devices plugged into no master -------------------------------------


def unplugged_device(sim, iodd=None):
    """A simulated device (with a real device core) plugged into no master,
    listed with the driver."""
    iodd = FakeSimIodd() if iodd is None else iodd
    device = FakeSim(None, iodd, P.SimCore(None, None, iodd, sim))
    iodd._simdrv = device
    sim.addUnpluggedSimDevice(device)
    return device


@pytest.fixture
def unplugged(sim):
    return unplugged_device(sim)


def test_unplugged_devices(sim, unplugged):
    with pytest.raises(Brandolt.DriverException, match="^Simulation device already registered$"):
        sim.addUnpluggedSimDevice(unplugged)
    assert sim.getUnpluggedSimDevices() == [unplugged.iodd]
    assert sim.getUnpluggedSimDevices(onlyConnected=False) == [unplugged.iodd]
    assert sim.getUnpluggedSimDevices(onlyConnected=True) == []
    unplugged.core._connected = True
    assert sim.getUnpluggedSimDevices(onlyConnected=True) == [unplugged.iodd]
    sim._deleteUnpluggedSimDevice(unplugged)
    assert (sim._simUnassignedDeviceDrivers, sim._simUnassignedDevices) == ([], [])
    with pytest.raises(Brandolt.DriverException, match="^Simulation device not found$"):
        sim._deleteUnpluggedSimDevice(unplugged)


def test_a_listed_device_is_found_by_its_position(sim, unplugged):
    """The device's front-end object leaves with it, also when an equal object
    stands before it."""
    twin = unplugged_device(sim, unplugged.iodd)
    sim._deleteUnpluggedSimDevice(unplugged)
    assert sim._simUnassignedDeviceDrivers == [twin]
    assert sim._simUnassignedDevices == [twin.iodd]


def test_remove_an_unplugged_device(sim, unplugged):
    unplugged.core._connected = True
    disconnected = []
    unplugged.disconnect = lambda: disconnected.append(True)
    with pytest.raises(Brandolt.QuenlixException, match="^Simulation device has active connection"):
        sim.removeUnpluggedSimDevice(unplugged)
    assert sim.getUnpluggedSimDevices() == [unplugged.iodd] and unplugged.core._valid is True
    sim.removeUnpluggedSimDevice(unplugged, force=True)
    assert disconnected == [True] and unplugged.core._valid is False
    assert sim.getUnpluggedSimDevices() == []


# -- closing ------------------------------------------------------------------------


def test_close(sim, master, registry, unplugged):
    listed = FakeIoddMaster(master)
    listed._simDeviceDrivers = listed._simDevices = {"x": 1}
    sim._simMasters["sim"] = listed
    unlisted = sim.createSimMasterDriver("m2", 2)
    unlisted.connect({"activatePorts": "off"})
    sim.close()
    assert sim._active is False and not registry.checkBaseDriverActive(P.SimBaseDriver)
    assert (listed._simDeviceDrivers, listed._simDevices) == ({}, {})
    assert (sim._simMasters, sim._simMasterDrivers) == ({}, {})
    assert (master.isValid(), unlisted.isValid(), unlisted.connected()) == (False, False, False)
    assert registry.getMasterAddresses() == [] and registry.getActiveMasterAddresses() == []
    assert unplugged.core._valid is False and sim._simUnassignedDevices == []
    with pytest.raises(Brandolt.DriverException, match="^Simulation base and its components"):
        sim.checkValid()
    sim.close()  # nothing further
    again = P.SimBaseDriver()
    assert again.getSimMasterAddresses() == ["sim"]
    again.close()


def test_closing_a_stale_driver_spares_the_driver_registered_now(sim, master, registry):
    sim.close()
    newer = P.SimBaseDriver()
    newest = newer.getMaster("sim")
    sim.close()
    assert registry.getBaseDriver(P.SimBaseDriver) is newer
    assert registry.getMasterDriver("sim") is newest and newest.isValid() is True
    newer.close()


def test_a_driver_left_in_an_old_registry_touches_only_its_own(sim, master, registry, monkeypatch):
    """A driver whose registry is no longer in use (the process went on with
    another one) removes its own masters when it closes, and nothing of the
    driver and master now registered at the same class and address."""
    master.connect({"activatePorts": "off"})
    fresh = Brandolt.CommonDriverManager()
    monkeypatch.setattr(K.IoddBaseDriver, "commonDrivers", fresh)
    newer = P.SimBaseDriver()
    newest = newer.getMaster("sim")
    newest.connect({"activatePorts": "off"})
    fresh.addIoddMaster(FakeIoddMaster(newest))
    sim.close()
    assert (master.isValid(), master.connected()) == (False, False)
    assert fresh.getBaseDriver(P.SimBaseDriver) is newer
    assert fresh.getMasterDriver("sim") is newest and fresh.getActiveMasterDriver("sim") is newest
    assert fresh.getIoddMaster(P.SimBaseDriver, "sim")._master is newest
    assert (newest.isValid(), newest.connected()) == (True, True)
    newer.close()


def test_a_dropped_driver_closes_itself(sim_classes, monkeypatch, frontend):
    monkeypatch.setattr(K.IoddBaseDriver, "commonDrivers", Brandolt.CommonDriverManager())
    P.SimBaseDriver()
    # Dropping the registry drops the driver. Assigned plainly: a second
    # monkeypatch would keep the first registry (and the driver) for its undo.
    K.IoddBaseDriver.commonDrivers = Brandolt.CommonDriverManager()
    gc.collect()
    assert 'INFO: Removed simulation master "sim".' in frontend._logger.lines()


def test_an_open_driver_at_interpreter_exit():
    """A driver still open with a connected master when the interpreter ends
    gives no error on the way out."""
    script = textwrap.dedent("""
        from velmora.base import Brandolt
        from velmora.base import _KorvaneBase as K
        from velmora.base import _Pellune as P
        K.IoddBaseDriver.globalStat = Brandolt.Statistics([P.SimBaseDriver])
        sim = P.SimBaseDriver()
        sim.getMaster("sim").connect({"activatePorts": "off"}, check=True)
        print("connected")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=WHOLE_LIMIT, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "connected\n"
    assert "Exception ignored" not in done.stderr and "Traceback" not in done.stderr


def test_close_waits_for_a_masters_lock_at_most_five_seconds(sim, registry, master):
    """A master whose lock never comes (held by a stuck thread, or by the
    caller) ends the close with an error after the simulator's bound, once:
    the other masters are removed all the same; that master stays connected
    with its devices, only its event polling stopped (it would keep the
    interpreter waiting at its end), and the driver stays open; a later
    close ends them."""
    master.connect()
    master.setEventCollectionSize(1, 5)
    polling = master._eventTimer
    device = make_sim(master, 1)
    other = sim.createSimMasterDriver("sim2", 4)
    other.connect()

    with never_free(master) as never, \
            pytest.raises(Brandolt.DriverException,
                          match="^Sim sim: time-out waiting for the lock$"):
        sim.close()
    assert len(never.bounds) == 1 and 0 < never.bounds[0] <= 5
    assert master.connected() and sim._active and registry.getBaseDriver(P.SimBaseDriver) is sim
    assert device.pluggedin() and device.isValid()
    assert sim.getSimMasterAddresses() == ["sim"] and not other.connected()
    polling.join(HANG_LIMIT)
    assert not polling.is_alive()
    sim.close()
    assert not master.connected() and not sim._active


@pytest.mark.parametrize("first", ["call-back", "program"])
def test_a_close_from_an_event_call_back_while_the_program_closes(sim, registry, master, first):
    """An event call-back closes its base driver while the program's thread
    closes it too: the later close waits for the earlier and finds nothing
    left to do; neither fails."""
    master.connect()
    entered, programClosing, outcome = threading.Event(), threading.Event(), []

    def callback(*args):
        entered.set()
        if first == "program":
            # the program's close waits for this step meanwhile
            assert programClosing.wait(HANG_LIMIT)
            time.sleep(0.2)
        try:
            sim.close()
            outcome.append("closed")
        except BaseException as e:
            outcome.append(e)

    master.setEventCallback(1, callback, FakeIodd("sim", 1))
    polling = master._eventTimer
    master.triggerEvent(1, 0x8C10, K.Korvane.EventType.WARNING, K.Korvane.EventMode.APPEARED)
    assert entered.wait(HANG_LIMIT)
    if first == "call-back":
        time.sleep(0.2)
    programClosing.set()
    sim.close()
    polling.join(HANG_LIMIT)
    assert not polling.is_alive() and outcome == ["closed"]
    assert not sim._active and not master.connected()
    assert not registry.checkBaseDriverActive(P.SimBaseDriver)