"""Routing in the simulated master core: ISDU reads and writes reach the
device at a port only while the port runs IO-Link, the status queries, BLOB
test data, and the device queries the routing finds devices with."""

import pytest

from fakes.device_driver import FakeDeviceDriver, attach_sim
from fakes.frontend import FakeSimIodd
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

Mode = K.IoddMasterDriver.Mode


@pytest.fixture
def core(master):
    return master.core


@pytest.fixture
def device(master):
    """A simulated device at port 3 that answers (16, 0) and (64, 2)."""
    return attach_sim(master, 3, answers={(16, 0): b"Velmora", (64, 2): b"\x05"})


@pytest.mark.parametrize("mode", [Mode.INACTIVE, Mode.SIO_INPUT, Mode.STARTUP])
def test_isdu_requests_without_io_link_are_refused_with_code_1(core, device, mode):
    core.setPortConfig(3, mode)
    for port in [3, 4]:  # a port with a device, without IO-Link; a free port
        with pytest.raises(Brandolt.IOLinkException) as e:
            core.read(port, 16)
        assert (e.value.code, e.value.message) == (1, "IO-Link error code 0x0001")
        with pytest.raises(Brandolt.IOLinkException) as e:
            core.write(port, 16, 0, b"x", None)
        assert e.value.code == 1
    assert device.core.calls == []


def test_the_error_text_comes_from_the_callers_device_object(core, device):
    iodd = FakeSimIodd(errorTexts={1: "No IO-Link at this port"})
    with pytest.raises(Brandolt.IOLinkException) as e:
        core.read(3, 16, 0, None, iodd)
    assert (e.value.code, e.value.message) == (1, "No IO-Link at this port")


@pytest.mark.parametrize("mode", [Mode.OPERATE, Mode.PREOPERATE])
def test_isdu_requests_reach_the_device_in_io_link(core, device, mode):
    core.setPortConfig(3, mode)
    assert core.read(3, 16) == b"Velmora"
    assert core.read(3, 64, 2, None, None, True) == b"\x05"
    assert core.write(3, 64, 1, b"\x07", None) == 0
    assert device.core.calls == [("read", 16, 0), ("read", 64, 2), ("write", 64, 1, b"\x07")]


def test_isdu_errors_of_the_device_pass_unchanged(core, master):
    fault = Brandolt.IOLinkException("Index not available", FakeSimIodd(
        errorCodes={"Index not available": 0x8011}))
    attach_sim(master, 0, errors={(99, 0): fault})
    core.setPortConfig(0, Mode.OPERATE)
    with pytest.raises(Brandolt.IOLinkException) as e:
        core.read(0, 99)
    assert e.value is fault


def test_an_invalid_core_routes_nothing(core, device):
    core.setPortConfig(3, Mode.OPERATE)
    core._valid = False
    for call in [lambda: core.read(3, 16), lambda: core.write(3, 16, 0, b"", None),
                 lambda: core.setBlobRead(3, 1, b""), lambda: core.getBlobWritten(3, 1)]:
        with pytest.raises(Brandolt.DriverException,
                           match="^Simulation master instance is invalid$"):
            call()
    assert device.core.calls == [] and device.iodd.calls == []
    core._valid = True  # so that closing the simulator can remove the device


def test_status_of_the_ports(sim, core, device):
    small = sim.createSimMasterDriver("m3", 3)
    small.core.evPdOutStatus[1][0] = True
    assert small.core.getStatusEventAvailable() == [False, True, False]
    assert small.core.getStatusEventAvailable(1) is True
    assert core.getStatusPdInvalid(4) is True
    device.core.pdInvalid = False
    assert core.getStatusPdInvalid(3) is False


def test_events_are_not_read_from_the_core(core):
    core.evPdOutStatus[0][0] = True
    with pytest.raises(Brandolt.NotSupportedBySimDeviceException,
                       match="^Function not supported by simulation device$"):
        core.readEvent()


def test_blob_test_data(core, device):
    device.iodd.blobWritten[2] = b"written"
    core.setBlobRead(3, 2, b"to read")
    assert device.iodd.blobRead == {2: b"to read"}
    assert core.getBlobWritten(3, 2) == b"written"
    for call in [lambda: core.setBlobRead(5, 2, b""), lambda: core.getBlobWritten(5, 2)]:
        with pytest.raises(Brandolt.DriverException,
                           match="^No simulation device available at port 5$"):
            call()


# -- the device queries ------------------------------------------------------------


def test_devices_in_the_order_of_attachment(core, master):
    three, one = attach_sim(master, 3), attach_sim(master, 1, connected=True)
    assert core.getSimDevices() == [three.iodd, one.iodd]
    assert core.getSimDevicePorts() == [3, 1]
    assert core.getSimDevicePorts(onlyConnected=True) == [1]
    assert core.getSimDevicePorts(onlyConnected=False) == [3]
    assert core.getSimDevices(1) is one.iodd and core.getSimDevices("1") is one.iodd
    assert core.getSimDevices([1]) == [one.iodd]
    assert core.getSimDevices(3, onlyConnected=True) == []
    assert core.getSimDevices([1, 5], raiseException=False) == [one.iodd]
    assert core.getSimDevices(5, raiseException=False) == []
    with pytest.raises(Brandolt.DriverException, match="^No simulation device available at port 5$"):
        core.getSimDevices([1, 5])
    core.setPortConfig(1, Mode.OPERATE)
    core.setPortConfig(3, Mode.OPERATE_FALLBACK)
    assert core.getSimDevices(onlyActive=True) == [one.iodd]
    assert core.getSimDevices(onlyActive=False) == [three.iodd]
    assert (core._getSimDev(3), core._getSimDrv(3), core._getSimDrv(4)) == (three.core, three,
                                                                          None)
    with pytest.raises(Brandolt.DriverException):
        core._getSimDev(4)


def test_the_device_list(master, core, registry):
    master.connect({"activatePorts": "off"}, check=True)
    attach_sim(master, 2, FakeSimIodd(identification={"vendorName": "Velmora"}, page1="page"))
    attach_sim(master, 5)
    assert master.getDevices(options={"activatePorts": "off"}) == []
    assert core._cfgPortMode == [Mode.INACTIVE] * 16
    assert master.getDevices(options={"activatePorts": "off", "onlyActive": None,
                                      "identIndexes": [16]}) == [
        (core, "sim", 2, "Simulator", "Orvasko", {"vendorName": "Velmora"}, "page"),
        (core, "sim", 5, "Simulator", "Orvasko", {}, None)]
    assert [d[2] for d in master.getDevices(ports=[5, 9])] == [5]
    assert core._cfgPortMode[5] == core._cfgPortMode[9] == Mode.OPERATE
    assert core._cfgPortMode[2] == Mode.INACTIVE
    assert [d[2] for d in master.getDevices()] == [2, 5]
    with pytest.raises(ValueError):
        master.getDevices(options={"activatePorts": "off", "portMode": "sideways"})


def test_the_device_list_of_a_new_port(master, core, registry):
    master.connect({"activatePorts": "off"}, check=True)
    attach_sim(master, 0)
    FakeDeviceDriver(registry, master=master, port=1).connect()
    new = {"newPort": True, "activatePorts": "off", "onlyActive": None}
    assert master.getDevices(options=new) == [(core, "sim", 2, "Simulator", "Orvasko")]
    assert [d[2] for d in master.getDevices(ports=0, options=new)] == [0]
    assert master.getDevices(ports=7, options=new) == [(core, "sim", 7, "Simulator", "Orvasko")]
    assert master.getDevices(ports=[0, 1, 4], options=new)[0][2] == 4
    with pytest.raises(Brandolt.DriverException, match=r"^No free port among \[0, 1\]$"):
        master.getDevices(ports=[0, 1], options=new)
    assert core._cfgPortMode == [Mode.INACTIVE] * 16


def test_the_new_port_search(sim, registry):
    master = sim.createSimMasterDriver("m4", 4)
    master.connect({"activatePorts": "off"}, check=True)
    attach_sim(master, 0), attach_sim(master, 2)
    FakeDeviceDriver(registry, master=master, port=1).connect()
    assert master.core.getSimNewPort() == 3
    attach_sim(master, 3)
    with pytest.raises(Brandolt.DriverException, match="^Maximum number of ports exceeded: 4$"):
        master.core.getSimNewPort()


def test_an_unplugged_core_lists_no_devices(core, master):
    attach_sim(master, 2)
    core.unplug()
    assert core.getDevices(options={"portMode": "sideways"}) == []


def test_releasing_a_port(core, master):
    sim, other = attach_sim(master, 2), attach_sim(master, 5)
    sim.core._pluggedin = True
    core.pdOut[2] = bytearray(b"\x12\x34")
    core._digitalOutput[2] = 1
    assert core._unplugSimDevice(sim) is None
    assert core.getSimDevicePorts() == [5] and list(core._simDeviceDrivers) == [5]
    assert core.pdOut[2] == bytearray(1) and core._digitalOutput[2] == 0
    assert (sim.master, sim.core.master, sim.core._pluggedin, sim.port) == (None, None, False, 2)
    assert other.master is master
    with pytest.raises(Brandolt.DriverException,
                       match="^No simulation device available at port 2$"):
        core._unplugSimDevice(sim)
    # a driver that claims the port of another device releases nothing
    sim.port = 5
    with pytest.raises(Brandolt.DriverException,
                       match="^Simulation device is not attached to this master$"):
        core._unplugSimDevice(sim)
    assert core.getSimDevices(5) is other.iodd and other.master is master


def test_the_device_list_counts_negative_ports_from_the_end(master, core, registry):
    master.connect({"activatePorts": "off"}, check=True)
    attach_sim(master, 15)
    assert [d[2] for d in master.getDevices(ports=-1)] == [15]
    assert core._cfgPortMode[15] == Mode.OPERATE
    new = {"newPort": True}
    assert master.getDevices(ports=[15, -1, -2], options=new)[0][2] == 14
    assert master.getDevices(ports=[9], options={"activatePorts": "off"}) == []


def test_the_identification_of_a_one_port_master(sim):
    master = sim.createSimMasterDriver("m1", 1)
    sim_ = attach_sim(master, 0, info={"vendorName": "Velmora"})
    core = master.core
    assert core.getDeviceInfo() == {"vendorName": "Velmora"}
    assert core.getDeviceInfo(-1) == {"vendorName": "Velmora"}
    core.getDeviceInfo(0)
    core.getDeviceInfo(0, [16])
    asked = [c[1] for c in sim_.core.calls.of("getDeviceInfo")]
    assert asked[0] == range(16, 25) and asked[0] is asked[-2] and asked[-1] == [16]
