"""The simulated device driver Sim: created plugged in or unplugged, plugged
into and out of simulated master ports with the port events a real master
reports, connected as a device driver (port registration, port configuration,
page 1), and the checks in front of the operations it hands to its model."""

import json

import pytest

from fakes.device_driver import make_sim
from fakes.frontend import FakeSimIodd
from fakes.logger import RecordingLogger
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

M = K.IoddMasterDriver
Mode = M.Mode
Insp = M.InspectionLevel
EvMode = K.Korvane.EventMode
ERROR = K.Korvane.EventType.ERROR
B = bytes.fromhex
VID, DID = 0x7A31, 3  # the identity of a device without IODD


def events(master, port):
    """(code, mode) of the events waiting at port."""
    queue = master.events[port]
    return [(e[0], e[2]) for e in queue] if queue else []


@pytest.fixture
def std(sim):
    """A connected master "std" of 8 ports in OPERATE that numbers its events
    as IO-Link does; its events stay queued (no event polling)."""
    master = sim.createSimMasterDriver("std", 8, "STD")
    master.connect(check=True)
    return master


@pytest.fixture
def dev(std):
    """A device plugged into port 3 of "std", not connected."""
    return make_sim(std, 3)


def test_plug_in_connect_read_and_unplug_by_force(std):
    iodd = FakeSimIodd()
    sim = P.Sim(std, 3, iodd)
    assert events(std, 3) == [(6144, EvMode.DISAPPEARED)]
    iodd._simdrv, iodd._dev = sim, sim.core
    assert sim.connect() is True
    assert sim.read(16) == b"Velmora"
    sim.unplug(True)
    assert events(std, 3) == [(6144, EvMode.DISAPPEARED), (6144, EvMode.APPEARED)]
    assert sim.connected() is True
    assert sim.readProcessData() == bytearray(1)


# -- construction, plug-in and unplug --------------------------------------------------


def test_created_plugged_in_or_unplugged(sim, master):
    iodd = FakeSimIodd()
    loose = make_sim(master, None, iodd)
    assert sim.getUnpluggedSimDevices() == [iodd]
    assert (loose.pluggedin(), loose.master, loose.port) == (False, master, None)
    plugged = make_sim(master, 3)
    assert sim._simUnassignedDeviceDrivers == [loose]
    assert (plugged.pluggedin(), plugged.master, plugged.port) == (True, master, 3)
    assert (plugged.core.master, plugged.core.port, plugged.core._masterBak) == (master, 3, None)
    assert master.core._simDeviceDrivers == {3: plugged}
    assert master.core._simDevices == {3: plugged.iodd}
    assert isinstance(plugged.core, P.SimCore) and plugged.core.iodd is plugged.iodd
    assert plugged.iodd._logger.lines() == ['INFO: Attached simulation device to master "sim".']
    assert P.Sim.driverName() == "Sim" and P.Sim.__doc__ == "IODD Read / write simulation class"


def test_a_model_only_device_cannot_be_plugged_in(sim, master):
    model = P.Sim(master, 2, FakeSimIodd(), content=True)
    assert (model.pluggedin(), sim._simUnassignedDeviceDrivers) == (False, [])
    with pytest.raises(Brandolt.DriverException, match="^Simulation device not found$"):
        model.plugin()
    assert master.core._simDeviceDrivers == {} and model.master is master
    assert model.pluggedin() is False


def test_a_failing_plug_in_fails_the_construction_and_lists_nothing(sim, master):
    make_sim(master, 3)
    with pytest.raises(Brandolt.DriverException,
                       match="^Simulation device at port 3 already connected$"):
        P.Sim(master, 3, FakeSimIodd())
    with pytest.raises(Brandolt.DriverException, match=r"^Port out of range: 16 \(valid: 0\.\.15\)$"):
        P.Sim(master, 16, FakeSimIodd())
    assert sim._simUnassignedDeviceDrivers == [] and list(master.core._simDevices) == [3]
    # a failure after the master has recorded the device
    broken = RecordingLogger(fail=RuntimeError("log full"))
    with pytest.raises(RuntimeError, match="log full"):
        P.Sim(master, 4, FakeSimIodd(logger=broken))
    assert sim._simUnassignedDeviceDrivers == [] and list(master.core._simDevices) == [3]


def test_plugging_in_twice_is_refused(dev, std):
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Simulation device already plugged in: std port 3\. Unplug first\.$"):
        dev.plugin(port=5)
    assert (dev.master, dev.port, list(std.core._simDevices)) == (std, 3, [3])


def test_a_refused_port_leaves_the_device_unplugged(sim, dev, std):
    other = make_sim(std, 5)
    dev.unplug()
    dev.iodd.driverOptions = {"Sim": {"noDefaults": True}}
    with pytest.raises(Brandolt.DriverException, match="^Simulation device at port 5 already"):
        dev.plugin(port=5)
    assert (dev.pluggedin(), dev.master, sim._simUnassignedDeviceDrivers) == (False, None, [dev])
    assert (dev.core.readDefaultIfEmpty, std.core._simDeviceDrivers[5]) == (True, other)
    dev.plugin()
    assert (dev.port, dev.core.readDefaultIfEmpty) == (3, False)


def test_lowest_free_port(sim, master):
    for port in (0, 1, 3):
        make_sim(master, port)
    dev = make_sim(master, None)
    dev.plugin()
    assert dev.port == 2
    assert master.core._simDeviceDrivers[2] is dev and sim._simUnassignedDeviceDrivers == []


def test_unplug_and_plug_in_again(sim, dev, std):
    dev.unplug()
    assert (dev.pluggedin(), dev.master, dev.core.master, dev.port) == (False, None, None, 3)
    assert (dev.core._masterBak, sim._simUnassignedDeviceDrivers) == (std, [dev])
    assert std.core._simDevices == {} and std.core.pdOut[3] == bytearray(1)
    assert dev.iodd._logger.lines()[-1] == 'INFO: Detached simulation device from master "std".'
    dev.plugin()
    assert (dev.master, dev.port, dev.core._masterBak) == (std, 3, None)
    with pytest.raises(Brandolt.QuenlixException, match="^Simulation device already unplugged$"):
        dev.unplug() or dev.unplug()


@pytest.mark.parametrize("target", ["m2", "object"])
def test_plug_into_another_master(sim, dev, std, target):
    m2 = sim.createSimMasterDriver("m2", 4)
    make_sim(m2, 0)
    dev.unplug()
    dev.plugin(m2 if target == "object" else "m2")
    assert (dev.master, dev.port, list(m2.core._simDevices)) == (m2, 1, [0, 1])


def test_which_master_without_an_address(sim, master):
    dev = make_sim(None, None, baseDrv=sim)
    m2 = sim.createSimMasterDriver("m2", 8)
    with pytest.raises(Brandolt.QuenlixException,
                       match=r"^Only one simulation master allowed without specifying address\.$"):
        dev.plugin()
    sim.removeSimMasterDriver("sim")
    dev.plugin(port=6)
    assert (dev.master, dev.port) == (m2, 6)
    # its master gone, the device keeps its port number on the only master
    dev.unplug()
    m3 = sim.createSimMasterDriver("m3", 8)
    sim.removeSimMasterDriver("m2")
    dev.plugin()
    assert (dev.master, dev.port) == (m3, 6)
    with pytest.raises(Brandolt.QuenlixException, match='^Simulation master "m9" not found'):
        dev.unplug() or dev.plugin("m9")


def model(sim, vid=VID, did=DID):
    return dict(identity={"vendorId": vid, "deviceId": did}, pdInLen=16, pdOutLen=16)


@pytest.mark.parametrize("eventMode, mode, insp, expected", [
    ("STD", Mode.OPERATE, (Insp.NO_CHECK, 0, 0), [(6144, EvMode.DISAPPEARED)]),
    ("TMG", Mode.PREOPERATE, (Insp.NO_CHECK, 0, 0), [(16, EvMode.DISAPPEARED)]),
    ("STD", Mode.OPERATE, (Insp.COMPATIBLE, VID, DID), [(6144, EvMode.DISAPPEARED)]),
    ("STD", Mode.OPERATE, (Insp.COMPATIBLE, VID + 1, DID + 1), [(6146, EvMode.APPEARED)]),
    ("TMG", Mode.OPERATE, (Insp.IDENTICAL, VID + 1, DID), [(67, EvMode.APPEARED)]),
    ("STD", Mode.OPERATE, (Insp.COMPATIBLE, VID, DID + 1), [(6147, EvMode.APPEARED)]),
    ("IFM", Mode.OPERATE, (Insp.COMPATIBLE, VID, DID + 1), [(6147, EvMode.APPEARED)]),
    ("TMG", Mode.OPERATE, (Insp.COMPATIBLE, VID, DID + 1), [(68, EvMode.APPEARED)]),
    ("STD", Mode.STARTUP, (Insp.COMPATIBLE, VID + 1, DID), []),
    ("STD", Mode.INACTIVE, (Insp.NO_CHECK, 0, 0), []),
])
def test_the_port_event_of_a_plug_in(sim, eventMode, mode, insp, expected):
    master = sim.createSimMasterDriver("m", 4, eventMode)
    level, vid, did = insp
    master.core.setPortConfig(2, mode, inspLevel=level, vid=vid, did=did)
    make_sim(master, 2)
    assert events(master, 2) == expected
    assert all(e[1] == ERROR for e in master.events[2] or [])


def test_an_inspection_without_io_link_reports_a_device(sim):
    master = sim.createSimMasterDriver("m", 4, "STD")
    master.core.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=1, did=1)
    master.core._iolMode[2] = 0
    make_sim(master, 2)
    assert events(master, 2) == [(6144, EvMode.DISAPPEARED)]


def test_the_port_takes_the_process_data_of_the_device(sim):
    master = sim.createSimMasterDriver("m", 4)
    master.core.setPortConfig(1, Mode.OPERATE)
    master.core.pdOut[2] = B("07")
    make_sim(master, 1, identity={"vendorId": 1, "deviceId": 2}, pdInLen=24, pdOutLen=12)
    make_sim(master, 2, identity={"vendorId": 1, "deviceId": 2}, pdInLen=8, pdOutLen=0)
    core = master.core
    assert (core._cfgPdInBytes[:3], core._cfgPdOutBytes[:3]) == ([32, 3, 32], [32, 2, 32])
    assert core.pdOut[1:3] == [bytearray(2), B("07")]  # without output: untouched


@pytest.mark.parametrize("options, flags", [
    (None, (True, True)),
    ({"Sim": {"noDefaults": True}}, (False, True)),
    ({"general": {"noZeroInit": 1}, "sim": {"noDefaults": False}}, (True, False)),
    ([{"Sim": {"noDefaults": True}}, {"sim": {"noZeroInit": True}}], (False, False)),
])
def test_read_flags_from_the_driver_options(master, options, flags):
    dev = make_sim(master, 1, driverOptions=options)
    assert (dev.core.readDefaultIfEmpty, dev.core.readZeroIfEmpty) == flags


def test_unplug_of_a_connected_device(dev, std, registry):
    dev.connect()
    with pytest.raises(Brandolt.QuenlixException,
                       match=r"^Simulation device has active connection: std port 3\. Use force"):
        dev.unplug()
    assert dev.pluggedin() is True and events(std, 3) == [(6144, EvMode.DISAPPEARED)]
    dev.unplug(force=True)
    assert events(std, 3)[-1] == (6144, EvMode.APPEARED)
    assert (dev.connected(), dev.pluggedin(), registry.getPortDriver("std", 3)) == (True, False,
                                                                                   dev)
    dev.disconnect()
    assert registry.getPorts("std") == {} and dev.connected() is False


def test_unplug_of_an_unconnected_device_raises_no_event(dev, std):
    dev.unplug()
    assert events(std, 3) == [(6144, EvMode.DISAPPEARED)]


# -- connection ------------------------------------------------------------------------


def test_connect(dev, std, registry):
    iodd = FakeSimIodd()
    std.core.setPortConfig(3, Mode.PREOPERATE, inBytes=4)
    assert dev.connect({}, iodd) is True
    assert (dev.connected(), dev.core._connected, dev._connectediodd) == (True, True, iodd)
    assert registry.getPortDriver("std", 3) is dev
    assert (std.core._cfgPortMode[3], std.core._cfgPdInBytes[3]) == (Mode.OPERATE, 2)
    assert (dev.vendorId, dev.deviceId, dev.pdInByteLength, dev.pdOutByteLength) == (VID, DID, 2, 2)
    assert dev.getCachedPage1()["Vendor ID"] == VID and dev.hasIsduSupport() is True
    assert dev.stat.drvConnectDuration.count == 1
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Master std has already active port 3\.$"):
        dev.connect()
    assert dev.connected() is True and registry.getPortDriver("std", 3) is dev


def test_connect_without_activating_the_port(dev, std):
    std.core.setPortConfig(3, Mode.PREOPERATE, inspLevel=Insp.COMPATIBLE, vid=VID, did=DID)
    dev.connect({"activatePorts": "off"})
    assert (std.core._cfgPortMode[3], std.core._cfgInspLevel[3]) == (Mode.PREOPERATE,
                                                                      Insp.COMPATIBLE)


def test_connect_in_preoperate(dev, std):
    dev.connect({"portMode": "PreOperate"})
    assert std.core._cfgPortMode[3] == Mode.PREOPERATE and dev.hasIolink() == 1


@pytest.mark.parametrize("options, error", [
    ({"portMode": "fast"}, ValueError),
    # the port stays inactive: page 1 cannot be read
    ({"activatePorts": "off"}, Brandolt.DriverException),
])
def test_a_failing_connect_disconnects_again(sim, options, error, registry):
    master = sim.createSimMasterDriver("m", 4)
    master.connect({"activatePorts": "off"}, check=True)
    dev = make_sim(master, 1)
    with pytest.raises(error):
        dev.connect(dict(options, disconnectPortMode="sio_input"))
    assert (dev.connected(), dev._connectediodd, registry.getPorts("m")) == (False, None, {})
    assert master.core._cfgPortMode[1] == Mode.SIO_INPUT
    assert dev.stat.drvConnectDuration.count == 0


def test_a_failing_page_1_read_is_reported(dev, std, monkeypatch):
    def fail(self, *args):
        raise Brandolt.IOLinkException("Index not available", self.iodd)

    monkeypatch.setattr(type(dev.core), "read", fail)
    with pytest.raises(Brandolt.DriverException, match="^Device not found: Index not available"):
        dev.connect()
    assert dev.connected() is False


@pytest.mark.parametrize("prepare, error, text", [
    (lambda d, m: d.unplug(), Brandolt.SimNotPluggedinException,
     "^Simulation device or master not plugged in$"),
    (lambda d, m: setattr(d.core, "_valid", False), Brandolt.DriverException,
     "^Simulation device is invalid$"),
    (lambda d, m: m.disconnect(), Brandolt.DriverException,
     r"^No active master registered for std\.$"),
])
def test_connect_refusals_change_nothing(dev, std, registry, prepare, error, text):
    prepare(dev, std)
    with pytest.raises(error, match=text):
        dev.connect()
    assert dev.connected() is False and registry.getPorts("std") == {}
    dev.core._valid = True


def test_disconnect(dev, std, registry):
    dev.disconnect()  # not connected: nothing
    dev.connect()
    dev.disconnect({"disconnectPortMode": "inactive"})
    assert (dev.connected(), dev._connectediodd, registry.getPorts("std")) == (False, None, {})
    assert std.core._cfgPortMode[3] == Mode.INACTIVE
    dev.disconnect()
    assert registry.getPorts("std") == {}


# -- checks and forwarding -------------------------------------------------------------


GUARDED = [
    ("read", (16,)), ("write", (24, 0, b"x")), ("transferProcessData", (B("0102"),)),
    ("setWriteProcessDataValid", (True,)), ("getStatusEventAvailable", ()),
    ("getStatusPdInvalid", ()), ("hasIolink", ()), ("readProcessData", ()),
    ("writeProcessData", (B("0102"),)), ("getWriteProcessData", ()),
]


@pytest.mark.parametrize("name, args", GUARDED, ids=[g[0] for g in GUARDED])
def test_operations_need_a_connection(dev, name, args):
    with pytest.raises(Brandolt.NotConnectedException, match="^not connected$"):
        getattr(dev, name)(*args)


@pytest.mark.parametrize("name, args", GUARDED, ids=[g[0] for g in GUARDED])
def test_operations_while_the_master_is_unplugged(dev, std, name, args):
    dev.connect()
    std.unplug(True)
    with pytest.raises(Brandolt.CommunicationFailedError, match="^Communication failed$"):
        getattr(dev, name)(*args)
    with pytest.raises(Brandolt.CommunicationFailedError):
        dev.getMasterInfo()
    with pytest.raises(Brandolt.CommunicationFailedError):
        dev.getDeviceInfo()
    std.plugin()


@pytest.mark.parametrize("name, args, answer", [
    ("readProcessData", (), bytearray(1)), ("writeProcessData", (B("01"),), 0),
    ("getWriteProcessData", (), bytearray(1)),
    ("read", (16,), Brandolt.CommunicationFailedError),
    ("transferProcessData", (B("0102"),), Brandolt.CommunicationFailedError),
    ("getStatusPdInvalid", (), Brandolt.CommunicationFailedError),
    ("getMasterInfo", (), Brandolt.CommunicationFailedError),
    ("getDeviceInfo", (), None),
])
def test_a_device_unplugged_by_force(dev, std, name, args, answer):
    dev.connect()
    std.core.pdOut[3] = B("0909")
    dev.unplug(True)
    if isinstance(answer, type):
        with pytest.raises(answer):
            getattr(dev, name)(*args)
    else:
        assert getattr(dev, name)(*args) == answer
    assert std.core.pdOut[3] == bytearray(1)


@pytest.mark.parametrize("iolMode", [0, -1])
def test_isdu_access_needs_io_link(dev, std, iolMode, monkeypatch):
    dev.connect()
    std.core._iolMode[3] = iolMode
    asked = []
    monkeypatch.setattr(type(dev.core), "read", lambda self, *a: asked.append(a))
    for call in [lambda: dev.read(16), lambda: dev.write(24, 0, b"x")]:
        with pytest.raises(Brandolt.IOLinkException) as e:
            call()
        assert e.value.code == 1
    assert asked == [] and dev.hasIolink() == iolMode


def test_a_connected_device(dev, std):
    dev.connect()
    dev.setReadProcessData([B("0102"), B("0304")], [False, True])
    assert (dev.readProcessData(), dev.getStatusPdInvalid()) == (B("0102"), False)
    assert dev.transferProcessData(B("0a0b")) == B("0304")
    assert dev.getWriteProcessData() == B("0a0b") and dev.writeProcessData(B("0c0d")) == 0
    assert dev.setWriteProcessDataValid(False) is None
    assert std.core.evPdOutStatus[3][1] is False
    dev.setReadDigitalInput([1, 0])
    dev.setReadSioInput(0x55)
    assert (dev.readDigitalInput(), dev.readDigitalInput(), dev.readSioInput()) == (1, 0, 0x55)
    assert dev.getStatusEventAvailable() is True  # the plug-in event waits
    assert dev.write(24, 0, b"x", simAccessRightsCheck=False) == 0
    assert dev.read(24) == b"x".ljust(64, b"\0")
    assert dev.getMasterInfo()["Address"] == "std"
    dev.triggerEvent(0x4000, K.Korvane.EventType.WARNING, EvMode.APPEARED,
                     K.Korvane.EventSource.DEVICE)
    assert events(std, 3)[-1] == (0x4000, EvMode.APPEARED)
    assert dev.hasIolink() == 2 and dev._hasIolink() == 2


def test_information_without_a_connection(dev):
    assert dev.getMasterInfo() is None and dev.getDeviceInfo() is None
    assert dev._updateTimeout(5.0) is None
    assert (dev.isValid(), dev.pluggedin(), dev.connected()) == (True, True, False)
    assert dev.isSimDevice() is True and dev.checkValid() is None
    text = json.loads(repr(dev))["SimDriver"]
    assert (text["address"], text["port"], text["pluggedin"]) == ("std", 3, True)
    dev.core._valid = False
    assert repr(dev) == json.dumps({"SimDriver": "invalid"}, indent=4)
    assert dev.isValid() is False
    with pytest.raises(Brandolt.DriverException, match="^Simulation device is invalid$"):
        dev.checkValid()
    dev.core._valid = True


def test_a_master_driver_of_another_family_is_refused_by_name(sim):
    """Its base driver keeps no simulated devices: the device is refused
    before anything is made, naming the master."""
    from types import SimpleNamespace

    other = SimpleNamespace(baseDrv=SimpleNamespace(driverName=lambda: "TMG", _active=True),
                            core=object(), address="tmg", numPorts=4)
    unplugged = list(sim._simUnassignedDeviceDrivers)
    with pytest.raises(TypeError, match=r"^master namespace\(.*\) is not a simulated master "
                                        r"driver$"):
        P.Sim(other, 0, FakeSimIodd())
    assert sim._simUnassignedDeviceDrivers == unplugged
