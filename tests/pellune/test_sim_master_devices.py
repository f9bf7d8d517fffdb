"""Simulated devices on the ports of a simulation master driver: created at a
port, attached by their own plug-in, removed for good (disconnected first,
invalid afterwards), and the free port a plug-in without port takes."""

import pytest

from fakes.device_driver import make_sim
from fakes.frontend import FakeSimIodd
from velmora.base import Brandolt
from velmora.base import _Pellune as P


def test_create_a_device(master):
    iodd = FakeSimIodd()
    dev = master.createSimDevice(4, iodd)
    assert isinstance(dev, P.Sim) and (dev.pluggedin(), dev.master, dev.port) == (True, master, 4)
    assert (dev.iodd, dev.core.master, dev.core.port) == (iodd, master, 4)
    assert master.core._simDeviceDrivers == {4: dev} and master.core._simDevices == {4: iodd}
    iodd._simdrv = dev  # as the front end links it


def test_devices_whose_objects_are_not_linked_yet_are_not_connected(master):
    """The front end links its object to the device model (``_dev``) after
    createSimDevice; until then the device is attached but not connected."""
    one, two = FakeSimIodd(), FakeSimIodd()
    del two._dev  # an object that has no link at all before the front end's
    master.createSimDevice(1, one)
    master.createSimDevice(2, two)
    assert master.getSimDevicePorts() == [1, 2]
    assert master.getSimDevicePorts(True) == []
    assert master.getSimDevicePorts(False) == [1, 2]
    assert master.getSimDevices(onlyConnected=False) == [one, two]
    master.core.setPortConfig(2, P.SimMasterDriver.Mode.OPERATE)
    assert master.getSimDevices(onlyActive=True) == [two]
    assert master.getSimDevices(onlyActive=False) == [one]
    # linked: the device model answers
    one._dev = master.core._simDeviceDrivers[1].core
    one._dev.connected = lambda: True
    assert master.getSimDevicePorts(True) == [1]


@pytest.mark.parametrize("port, text", [
    (3, "^Simulation master already connected: sim port 3$"),
    (16, "^Simulation master has no port 16: sim$"),
    (-1, r"^Port out of range: -1 \(valid: 0\.\.15\)$"),
])
def test_create_refusals(sim, master, port, text):
    make_sim(master, 3)
    with pytest.raises(Brandolt.DriverException, match=text):
        master.createSimDevice(port, FakeSimIodd())
    assert list(master.core._simDevices) == [3] and sim._simUnassignedDeviceDrivers == []


@pytest.mark.parametrize("numbering, port, text", [
    (1, 16, r"^Port out of range: 17 \(valid: 1\.\.16\)$"),
    (0, -1, r"^Port out of range: -1 \(valid: 0\.\.15\)$"),
    (0, 3, "^Simulation device at port 3 already connected$"),
])
def test_add_refusals(sim, master, numbering, port, text):
    held = make_sim(master, 3)
    dev = make_sim(master, None)
    sim.portNumbering = numbering
    with pytest.raises(Brandolt.DriverException, match=text):
        master.addSimDevice(dev, port)
    with pytest.raises(Brandolt.DriverException, match=text if port == 3 else "already"):
        master.addSimDevice(held)  # the same device again, at its own port
    assert master.core._simDeviceDrivers == {3: held} and dev.master is master


def test_add_takes_the_port_of_the_device(master):
    dev = make_sim(master, None)
    dev.port = 6
    master.addSimDevice(dev)
    assert (dev.master, dev.core.master, dev.core.port) == (master, master, 6)
    assert master.core._simDeviceDrivers == {6: dev}
    master.core._unplugSimDevice(dev)  # what plug-in leaves out here: undone


def test_remove_a_device(sim, master, frontend):
    dev = make_sim(master, 5, ioddFile="/lib/iodd/Velmora-Sensor-IODD1.1.xml")
    other = make_sim(master, 6)
    master.removeSimDevice(dev)
    assert list(master.core._simDevices) == [6] and dev.pluggedin() is False
    assert (dev.master, dev.core.master, master.core.pdOut[5]) == (None, None, bytearray(1))
    assert sim._simUnassignedDeviceDrivers == []
    assert frontend._logger.lines()[-1] == (
        'INFO: Removed simulation device "Velmora-Sensor-IODD1.1.xml" at master "sim".')
    with pytest.raises(Brandolt.DriverException, match="^Simulation device is invalid$"):
        dev.plugin()
    master.removeSimDevice(other)
    assert frontend._logger.lines()[-1] == (
        'INFO: Removed simulation device "<no IODD>" at master "sim".')


def test_remove_refusals(sim, master):
    m2 = sim.createSimMasterDriver("m2", 4)
    dev = make_sim(m2, 1)
    loose = make_sim(master, None)
    for device in (dev, loose):
        with pytest.raises(Brandolt.QuenlixException,
                           match="^Simulation device is not attached to this master$"):
            master.removeSimDevice(device)
    assert dev.isValid() and loose.isValid() and list(m2.core._simDevices) == [1]


def test_remove_a_connected_device(master, registry, journal):
    master.connect(check=True)
    dev = make_sim(master, 2, journal=journal)
    dev.connect({}, dev.iodd)
    registry.addConnectedDev(("sim", 2), dev.iodd)
    with pytest.raises(Brandolt.QuenlixException,
                       match=r"^Simulation device has active connection: sim port 2\."):
        master.removeSimDevice(dev)
    assert dev.connected() is True and dev.isValid() is True
    master.removeSimDevice(dev, force=True)
    assert journal.of("disconnect") == [("disconnect",)]  # the front end's object first
    assert (dev.connected(), registry.getPorts("sim"), dev.isValid()) == (False, {}, False)
    assert master.core._simDevices == {}
    master.disconnect()


def test_the_free_port(sim, registry):
    small = sim.createSimMasterDriver("m2", 3)
    small.connect(check=True)
    make_sim(small, 0)
    registry.addPort("m2", 1, object())  # a device driver connected there
    assert small.getSimNewPort() == 2
    make_sim(small, 2)
    with pytest.raises(Brandolt.DriverException, match="^Maximum number of ports exceeded: 3$"):
        small.getSimNewPort()
    registry.removePort("m2", 1, None)
    small.disconnect()


@pytest.mark.parametrize("how", ["attached at another port", "pulled out while connected",
                                 "of a closed simulator"])
def test_a_device_driver_belongs_to_one_master_at_one_port(sim, how):
    """A device driver attached already, one pulled out by force (still
    connected at its port) and one of a simulator that was closed are not
    taken at another port: nothing changes, and the simulator closes as
    always, so that the next one opens."""
    master = sim.getMaster("sim")
    master.connect()
    dev = make_sim(master, 0)
    dev.connect()
    target, base = master, sim
    if how == "attached at another port":
        refuse = lambda: master.addSimDevice(dev, port=5)
        text = r"^Simulation device already plugged in: sim port 0\. Unplug first\.$"
    elif how == "pulled out while connected":
        dev.unplug(force=True)
        refuse = lambda: dev.plugin(port=5)
        text = (r"^Simulation device is connected at sim port 0: plug it in there, or disconnect "
                r"it first$")
    else:
        sim.close()
        base = P.SimBaseDriver()
        target = base.getMaster("sim")
        refuse = lambda: target.addSimDevice(dev, port=5)
        text = r"^Simulation device is invalid$"
    try:
        before = (dict(target.core._simDeviceDrivers), dev.port, dev.master, dev.pluggedin())
        with pytest.raises(Brandolt.DriverException, match=text):
            refuse()
        assert (dict(target.core._simDeviceDrivers), dev.port, dev.master,
                dev.pluggedin()) == before
        if how == "pulled out while connected":
            dev.plugin()  # back at the port it is connected at
            assert (dev.master, dev.port, dev.pluggedin(), dev.connected()) == (master, 0, True,
                                                                                True)
        base.close()
        assert not base._active
        P.SimBaseDriver().close()  # the next simulator opens
    finally:
        if base._active:
            base.close()
