import copy
import sys

import pytest

from velmora.base import Brandolt
from fakes.base_driver import base_class
from fakes.device_driver import FakeDeviceDriver
from fakes.frontend import FakeIodd, FakeIoddMaster, FakeMain
from fakes.journal import Journal
from fakes.logger import RecordingLogger
from fakes.master_driver import FakeMasterDriver

CDM = Brandolt.CommonDriverManager
TABLES = ("_drivers", "_addresses", "_masters", "_openAddresses", "_openMasters", "_ports",
          "_ioddmasters", "_openDevs")


@pytest.fixture
def logged(frontend, journal):
    """A front end whose logger records the registry's debug lines."""
    return journal


@pytest.fixture(autouse=True)
def no_front_end(monkeypatch):
    monkeypatch.setattr(CDM, "iodd", None)


@pytest.fixture
def reg():
    return CDM()


def snapshot(registry):
    """The registry's tables with their nested lists and dicts copied; the
    registered objects themselves are kept, so equality means identity."""
    return {name: {k: copy.copy(v) if isinstance(v, (list, dict)) else v
                   for k, v in getattr(registry, name).items()}
            for name in TABLES}


def empty(registry):
    return all(getattr(registry, name) == {} for name in TABLES)


class World:
    """Base class "Fake"; master A connected, with a front-end object and a
    connected device on port 0; master B registered but not connected."""

    def __init__(self, registry, journal):
        self.reg = registry
        self.cls = base_class("Fake")
        self.base = self.cls(registry, journal)
        self.a = FakeMasterDriver(registry, journal, "A", self.cls, info={"Product Name": "M"})
        self.a.connect()
        registry.addIoddMaster(FakeIoddMaster(self.a))
        self.dev = FakeDeviceDriver(registry, journal, "A", 0)
        self.dev.connect()
        self.b = FakeMasterDriver(registry, journal, "B", self.cls)


@pytest.fixture
def world(reg, journal):
    return World(reg, journal)


# --- the whole life of a base driver -----------------------------------------

def test_forced_removal_of_base_driver_takes_everything_down_in_order(reg, logged):
    journal = logged
    cls = base_class("Fake")
    base = cls(reg, journal)
    master = FakeMasterDriver(reg, journal, "COM3", cls,
                              info={"Product Name": "Hub", "Serial Number": "S1"})
    front = FakeIoddMaster(master)
    reg.addIoddMaster(front)
    master.connect()
    devs = [FakeDeviceDriver(reg, journal, "COM3", port) for port in (0, 1)]
    for dev in devs:
        dev.connect()
    other = FakeMasterDriver(reg, journal, "COM4", cls)  # registered, never connected

    reg.removeBaseDriver(cls, force=True)

    assert empty(reg)
    assert journal == [
        ("debug", 'Opened base driver "Fake".'),
        ("getMasterInfo", "COM3"),
        ("debug", 'Fake master connected to "COM3": Hub, S/N: S1'),
        ("device.disconnect", "COM3", 0),
        ("device.disconnect", "COM3", 1),
        ("master.disconnect", "COM3", None, True, True),
        ("debug", 'Fake master "COM3" disconnected'),
        ("debug", 'Fake master "COM3" removed'),
        ("debug", 'Fake master "COM4" removed'),
        ("close", "Fake"),
        ("debug", 'Closed base driver "Fake".'),
    ]
    assert base._active is False and other.connected() is False


def test_removal_from_the_drivers_own_close_does_not_close_twice(reg, journal):
    cls = base_class("Fake")
    base = cls(reg, journal)
    FakeMasterDriver(reg, journal, "A", cls).connect()
    base.close()
    assert journal.of("close") == [("close", "Fake")]
    assert journal.of("master.disconnect") == [("master.disconnect", "A", None, True, True)]
    assert empty(reg)


# --- refusals ----------------------------------------------------------------

REFUSALS = [
    ("second base driver of a class",
     lambda w: w.cls(w.reg, Journal()), "Driver already registered: Fake."),
    ("unregistered base class",
     lambda w: w.reg.getBaseDriver(base_class("X")), "No driver registered for X."),
    ("remove unregistered base class",
     lambda w: w.reg.removeBaseDriver(base_class("X"), force=True), "No driver registered for X."),
    ("address taken",
     lambda w: w.reg.addMasterDriver("A", w.b), "Master already registered for A."),
    ("unknown master", lambda w: w.reg.getMasterDriver("Z"), "No master registered for Z."),
    ("remove unknown master",
     lambda w: w.reg.removeMasterDriver("Z", True), "No master registered for Z."),
    ("unknown active master",
     lambda w: w.reg.getActiveMasterDriver("B"), "No active master registered for B."),
    ("remove inactive master",
     lambda w: w.reg.removeActiveMasterDriver("B", True), "No active master registered for B."),
    ("connected twice",
     lambda w: w.reg.addActiveMasterDriver("A", w.a), "Active master already registered for A."),
    ("port taken",
     lambda w: w.reg.addPort("A", 0, FakeDeviceDriver(w.reg, Journal(), "A", 0)),
     "Master A has already active port 0."),
    ("port on a master that is not connected",
     lambda w: w.reg.addPort("B", 0, FakeDeviceDriver(w.reg, Journal(), "B", 0)),
     "No active master registered for B."),
    ("port on an unknown master",
     lambda w: w.reg.addPort("Z", 0, FakeDeviceDriver(w.reg, Journal(), "Z", 0)),
     "No active master registered for Z."),
    ("port of a master without port table",
     lambda w: w.reg.getPortDriver("B", 0), "Cannot access port for inactive B."),
    ("port not registered",
     lambda w: w.reg.getPortDriver("A", 1), "Port 1 not available for A."),
    ("remove a connected port",
     lambda w: w.reg.removePort("A", 0), "Cannot remove active master A."),
    ("deactivate a master with ports",
     lambda w: w.reg.removeActiveMasterDriver("A"), "Cannot remove active master A."),
    ("remove a master with ports",
     lambda w: w.reg.removeMasterDriver("A", False), "Cannot remove active master A."),
    ("remove a base driver with a connected master",
     lambda w: w.reg.removeBaseDriver(w.cls), "Cannot remove active driver Fake."),
    ("front-end master twice",
     lambda w: w.reg.addIoddMaster(FakeIoddMaster(w.a)), "Master already registered for A."),
    ("unknown front-end master",
     lambda w: w.reg.removeIoddMaster(FakeIoddMaster(w.b)), "No master registered for B."),
]


@pytest.mark.parametrize("action, text", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_raise_driver_exception_and_change_nothing(world, action, text):
    before = snapshot(world.reg)
    with pytest.raises(Brandolt.DriverException) as exc:
        action(world)
    assert str(exc.value) == text
    assert snapshot(world.reg) == before
    assert world.dev.connected() and world.a.connected()


def test_deactivating_a_connected_master_without_ports_needs_force(world, journal):
    world.reg.removePort("A", 0, None)
    with pytest.raises(Brandolt.DriverException, match="Cannot remove active master A."):
        world.reg.removeActiveMasterDriver("A")
    assert world.reg.checkActiveMasterDriver("A")
    assert journal.of("master.disconnect") == []


# A master of a base-driver class that is not registered: the lookup of the
# class's entry fails with the host's KeyError naming the class (not a
# DriverException), and nothing is registered. (The drivers refuse a master
# of a closed base driver themselves, before they come here.)
UNREGISTERED_BASE = [
    ("master", lambda w, cls: FakeMasterDriver(w.reg, Journal(), "C", cls)),
    ("connect master",
     lambda w, cls: w.reg.addActiveMasterDriver("C", FakeMasterDriver(w.reg, Journal(), "C", cls,
                                                                      register=False))),
    ("front-end master",
     lambda w, cls: w.reg.addIoddMaster(FakeIoddMaster(FakeMasterDriver(
         w.reg, Journal(), "C", cls, register=False)))),
]


@pytest.mark.parametrize("action", [r[1] for r in UNREGISTERED_BASE],
                         ids=[r[0] for r in UNREGISTERED_BASE])
def test_a_master_of_an_unregistered_base_class_is_the_hosts_key_error(world, action):
    before = snapshot(world.reg)
    cls = base_class("X")
    with pytest.raises(KeyError) as e:
        action(world, cls)
    assert type(e.value) is KeyError and e.value.args == (cls,)
    assert snapshot(world.reg) == before
    assert not world.reg.checkMasterDriver("C") and not world.reg.checkActiveMasterDriver("C")


HOST_ERRORS = [
    ("remove unknown connected device", lambda w: w.reg.removeConnectedDev(("A", 9))),
    ("rename a master that is not connected", lambda w: w.reg.renameAddress("B", "C")),
]


@pytest.mark.parametrize("action", [r[1] for r in HOST_ERRORS], ids=[r[0] for r in HOST_ERRORS])
def test_lookups_into_missing_tables_raise_key_error_and_change_nothing(world, action):
    before = snapshot(world.reg)
    with pytest.raises(KeyError):
        action(world)
    assert snapshot(world.reg) == before
    assert not world.reg.checkMasterDriver("C")


# --- debug lines --------------------------------------------------------------

class Untouchable(FakeMasterDriver):
    """A master whose information and name must not be asked for."""

    @property
    def _masterInfo(self):
        raise AssertionError("_masterInfo read")

    @_masterInfo.setter
    def _masterInfo(self, value):
        pass

    def getMasterInfo(self):
        raise AssertionError("getMasterInfo called")

    def driverName(self):
        raise AssertionError("driverName called")


def test_without_front_end_nothing_is_asked_for_the_log(reg, journal):
    cls = base_class("Fake")
    cls(reg, journal)
    master = Untouchable(reg, journal, "A", cls)
    master.connect()
    assert reg.checkActiveMasterDriver("A") and reg.getPorts("A") == {}


@pytest.mark.parametrize("cached, info, line", [
    (None, {"Product Name": "", "Product Code": "AB", "Serial Number": "42"},
     'Fake master connected to "A": AB, S/N: 42'),
    (None, {"Product Name": None, "Product Code": "AB"}, 'Fake master connected to "A": AB'),
    (None, {"Product Name": "Hub", "Product Code": "AB", "Serial Number": ""},
     'Fake master connected to "A": Hub'),
    (None, {}, 'Fake master connected to "A": None'),
    ({"Product Name": "Cached"}, {"Product Name": "Asked"}, 'Fake master connected to "A": Cached'),
    ({}, {"Product Name": "Asked"}, 'Fake master connected to "A": Asked'),
])
def test_connected_master_line_names_product_and_serial(reg, logged, cached, info, line):
    cls = base_class("Fake")
    cls(reg, logged)
    master = FakeMasterDriver(reg, logged, "A", cls, info=info)
    master._masterInfo = cached
    master.connect()
    assert logged[-1] == ("debug", line)
    assert len(logged.of("getMasterInfo")) == (0 if cached else 1)


def test_lines_reach_the_front_end_logger_at_debug_level(reg, journal, frontend):
    cls = base_class("Fake")
    cls(reg, journal)
    reg.removeBaseDriver(cls)
    assert frontend._logger.lines() == ['DEBUG: Opened base driver "Fake".',
                                        'DEBUG: Closed base driver "Fake".']


def test_registry_reads_the_front_end_through_the_class(reg, journal):
    reg.iodd = FakeMain(RecordingLogger(journal=journal))
    base_class("Fake")(reg, journal)
    assert journal == []


@pytest.fixture
def unraisable(monkeypatch):
    caught = []
    monkeypatch.setattr(sys, "unraisablehook", caught.append)
    return caught


def test_failing_log_step_keeps_the_registration_and_reports_elsewhere(reg, journal,
                                                                       monkeypatch, unraisable):
    cls = base_class("Fake")
    monkeypatch.setattr(CDM, "iodd", FakeMain(RecordingLogger(fail=OSError("full"))))
    base = cls(reg, journal)
    assert reg.getBaseDriver(cls) is base

    master = FakeMasterDriver(reg, journal, "A", cls)
    master.getMasterInfo = lambda: 1 / 0
    master.connect()  # returns normally: the master is registered as connected
    assert reg.getActiveMasterDriver("A") is master
    dev = FakeDeviceDriver(reg, journal, "A", 3)
    dev.connect()
    assert reg.getPortDriver("A", 3) is dev

    assert [type(u.exc_value) for u in unraisable] == [OSError, ZeroDivisionError]


def test_failing_log_step_does_not_stop_a_removal_cascade(reg, journal, monkeypatch,
                                                          unraisable):
    cls = base_class("Fake")
    base = cls(reg, journal)
    FakeMasterDriver(reg, journal, "A", cls).connect()
    FakeDeviceDriver(reg, journal, "A", 0).connect()
    monkeypatch.setattr(CDM, "iodd", FakeMain(RecordingLogger(fail=OSError("full"))))
    reg.removeBaseDriver(cls, force=True)
    assert empty(reg)
    assert journal.of("close") == [("close", "Fake")] and base._active is False
    assert len(unraisable) == 3  # disconnected, removed, closed


# --- ports ----------------------------------------------------------------------

@pytest.mark.parametrize("force, connected, asked, disconnected", [
    (None, True, False, False),
    (None, False, False, False),
    (False, False, True, False),
    (0, False, True, False),
    (True, False, True, False),
    (True, True, True, True),
    (1, True, True, True),
])
def test_remove_port(world, journal, force, connected, asked, disconnected):
    world.dev._connected = connected
    world.reg.removePort("A", 0, force)
    assert world.reg.getPorts("A") == {}
    assert (world.dev.connectedCalls > 0) == asked
    assert bool(journal.of("device.disconnect")) == disconnected


def test_forced_remove_port_when_the_driver_does_not_unregister_itself(world, journal):
    world.dev.unregister = False
    world.reg.removePort("A", 0, True)
    assert world.reg.getPorts("A") == {}
    assert journal.of("device.disconnect") == [("device.disconnect", "A", 0)]


def test_failing_disconnect_leaves_the_port(world):
    def fail():
        raise OSError("link down")
    world.dev.disconnect = fail
    with pytest.raises(OSError):
        world.reg.removePort("A", 0, True)
    assert world.reg.getPortDriver("A", 0) is world.dev


def test_port_queries(world, journal):
    reg = world.reg
    assert reg.checkActivePorts("B", 0) is None
    assert reg.checkActivePorts("A", 0) is True and reg.checkActivePorts("A", 5) is False
    reg.removePort("A", 0, None)
    empty_ports = reg.checkActivePorts("A", 0)
    assert empty_ports == {} and empty_ports is reg.getPorts("A")
    assert reg.getPorts("B") == {} and reg.getPorts("B") is not reg.getPorts("B")


def test_port_driver_lists(reg, journal):
    cls = base_class("Fake")
    cls(reg, journal)
    assert reg.getPortDrivers() == []
    drivers = {}
    for address, ports in (("A", (2, 0)), ("B", (1,))):
        FakeMasterDriver(reg, journal, address, cls).connect()
        for port in ports:
            drivers[address, port] = FakeDeviceDriver(reg, journal, address, port)
            drivers[address, port].connect()
    assert reg.getPortDrivers("A") == [drivers["A", 2], drivers["A", 0]]
    assert reg.getPortDrivers("C") == []
    expected = [drivers["A", 2], drivers["A", 0], drivers["B", 1]]
    assert reg.getPortDrivers() == expected and reg.getPortDrivers("") == expected
    listed = reg.getPortDrivers()
    listed.clear()
    assert reg.getPortDrivers() == expected


# --- masters -----------------------------------------------------------------------

def test_remove_master_that_is_neither_connected_nor_registered_as_connected(world, journal):
    world.reg.removeMasterDriver("B")
    assert not world.reg.checkMasterDriver("B")
    assert world.reg.getDriverAddresses(world.cls) == ["A"]
    assert journal.of("master.disconnect") == []


@pytest.mark.parametrize("force", [False, True])
def test_remove_master_registered_as_connected_that_lost_its_link(world, journal, force):
    reg = world.reg
    reg.removePort("A", 0, None)
    world.a._connected = False  # the link died; the registry still lists it as connected
    reg.removeMasterDriver("A", force)
    for name in TABLES[1:6]:
        assert "A" not in getattr(reg, name) and all(
            "A" not in v for v in getattr(reg, name).values() if isinstance(v, list))
    assert reg._openAddresses[world.cls] == [] and reg.getPortDrivers() == []
    assert journal.of("master.disconnect") == []


def test_remove_master_registered_as_connected_keeps_force_rules_for_its_ports(world):
    world.a._connected = False
    with pytest.raises(Brandolt.DriverException, match="Cannot remove active master A."):
        world.reg.removeMasterDriver("A")
    world.reg.removeMasterDriver("A", True)
    assert not world.reg.checkMasterDriver("A") and not world.reg.checkActiveMasterDriver("A")
    assert not world.dev.connected()


class Address(str):
    """An address text of the caller's own class, hashed and compared its own way."""

    def __hash__(self):
        return 0

    def __eq__(self, other):
        return False


@pytest.mark.parametrize("addresses, given", [
    (["M0", "M1", "M2", "M3"], lambda a: a[2]),  # the listed object itself
    (["M0", "M1", "M2", "M3"], lambda a: "".join(["M", "2"])),  # an equal str made apart
    # texts of the caller's own class, taken as the texts they hold
    ([Address("M0"), "M1", Address("M2"), "M3"], lambda a: Address("M2")),
])
def test_a_master_leaves_the_address_lists_among_others(reg, journal, addresses, given):
    cls = base_class("Fake")
    cls(reg, journal)
    masters = [FakeMasterDriver(reg, journal, a, cls) for a in addresses]
    for m in masters:
        m.connect()
    masters[2]._connected = False
    reg.removeActiveMasterDriver(given(addresses))
    rest = [str(a) for a in addresses[:2] + addresses[3:]]
    assert reg.getActiveDriverAddresses(cls) == rest
    assert reg.getInactiveMasterAddresses() == [str(addresses[2])]
    reg.removeMasterDriver(given(addresses))
    assert reg.getDriverAddresses(cls) == rest and reg.getInactiveMasterAddresses() == []
    assert all(type(a) is str for a in reg.getMasterAddresses() + reg.getDriverAddresses(cls))


NOT_TEXT = [7, b"A", ("A",), 1.5]


@pytest.mark.parametrize("call", [
    lambda reg, a: reg.addMasterDriver(a, FakeMasterDriver(reg, Journal(), "Z", register=False)),
    lambda reg, a: reg.addActiveMasterDriver(a, reg.getMasterDriver("A")),
    lambda reg, a: reg.addPort(a, 1, FakeDeviceDriver(reg, Journal(), "A", 1)),
    lambda reg, a: reg.getMasterDriver(a),
    lambda reg, a: reg.checkActiveMasterDriver(a),
    lambda reg, a: reg.removeMasterDriver(a, True),
    lambda reg, a: reg.removeActiveMasterDriver(a, True),
    lambda reg, a: reg.removePort(a, 0, True),
    lambda reg, a: reg.getPorts(a),
    lambda reg, a: reg.getConnectedDevPorts(a),
    lambda reg, a: reg.renameAddress(a, "B"),
    lambda reg, a: reg.addConnectedDev((a, 0), object()),
], ids=["addMasterDriver", "addActiveMasterDriver", "addPort", "getMasterDriver",
        "checkActiveMasterDriver", "removeMasterDriver", "removeActiveMasterDriver",
        "removePort", "getPorts", "getConnectedDevPorts", "renameAddress", "addConnectedDev"])
@pytest.mark.parametrize("address", NOT_TEXT, ids=repr)
def test_an_address_that_is_no_text_is_refused_before_anything_changes(world, call, address):
    before = snapshot(world.reg)
    with pytest.raises(TypeError, match=r"^(address|oldAddr|aName) "):
        call(world.reg, address)
    assert snapshot(world.reg) == before


def test_deactivate_master_without_ports_that_reports_not_connected(world, journal):
    reg = world.reg
    reg.removePort("A", 0, None)
    world.a._connected = False
    reg.removeActiveMasterDriver("A")
    assert reg.getActiveMasterAddresses() == [] and "A" not in reg._ports
    assert reg.getMasterAddresses() == ["A", "B"]
    assert journal.of("master.disconnect") == []


def test_forced_deactivation_disconnects_ports_then_master(world, journal):
    extra = FakeDeviceDriver(world.reg, journal, "A", 4)
    extra.connect()
    extra._connected = False
    world.reg.removeActiveMasterDriver("A", force=True)
    assert journal[-2:] == [("device.disconnect", "A", 0),
                            ("master.disconnect", "A", None, True, True)]
    assert world.reg.getActiveMasterAddresses() == [] and world.reg.checkMasterDriver("A")


# --- views ---------------------------------------------------------------------------

def test_views_and_their_liveness(reg, journal):
    base_drivers = reg.getBaseDrivers()
    cls = base_class("Fake")
    base = cls(reg, journal)
    assert list(base_drivers) == [base]

    addresses = reg.getDriverAddresses(cls)
    inactive = reg.getInactiveMasterAddresses()
    front = reg.getIoddMasters()
    a = FakeMasterDriver(reg, journal, "A", cls)
    FakeMasterDriver(reg, journal, "B", cls)
    reg.addIoddMaster(FakeIoddMaster(a))
    assert addresses == ["A", "B"]
    assert inactive == [] and front == []

    a.connect()
    assert reg.getInactiveMasterAddresses() == ["B"]
    assert reg.getActiveMasterAddresses() == ["A"] and reg.getActiveMasterDrivers() == [a]
    assert reg.getMasterDrivers() == [a, reg.getMasterDriver("B")]
    assert reg.getActiveDriverAddresses(cls) is reg._openAddresses[cls]
    unknown = base_class("X")
    assert reg.getDriverAddresses(unknown) == [] and reg.getActiveDriverAddresses(unknown) == []
    assert reg.getIoddMaster(cls, "A").address == "A"
    assert reg.getIoddMaster(cls, "B") is None and reg.getIoddMaster(unknown, "A") is None


def test_connected_devices(reg):
    first, second = object(), object()
    reg.addConnectedDev(("A", 0), first)
    reg.addConnectedDev(("B", 1), object())
    reg.addConnectedDev(("A", 2), object())
    reg.addConnectedDev(("A", 0), second)
    assert reg.getConnectedDev(("A", 0)) is second
    assert reg.getConnectedDev(("C", 0)) is None
    assert reg.getConnectedDevPorts("A") == [0, 2]
    assert reg.getConnectedDevPorts() == [("A", 0), ("B", 1), ("A", 2)]
    assert reg.getConnectedDevPorts("") == reg.getConnectedDevPorts()
    assert reg.removeConnectedDev(("A", 0)) is second
    assert len(reg.getConnectedDevs()) == 2


@pytest.mark.parametrize("key", [5, "A0", ("A", 1, 2), ["A", 1]], ids=repr)
def test_a_device_key_that_is_no_pair_is_refused(reg, key):
    reg.addConnectedDev(("A", 0), "dev")
    with pytest.raises(TypeError, match="^aName "):
        reg.addConnectedDev(key, "other")
    assert reg.getConnectedDevPorts("A") == [0] and reg.getConnectedDevs() == ["dev"]


def test_front_end_masters_collide_by_their_own_address(reg, journal):
    cls = base_class("Fake")
    cls(reg, journal)
    one = FakeMasterDriver(reg, journal, "A", cls)
    two = FakeMasterDriver(reg, journal, "B", cls)
    reg.addIoddMaster(FakeIoddMaster(one, address="X"))
    with pytest.raises(Brandolt.DriverException, match="Master already registered for X."):
        reg.addIoddMaster(FakeIoddMaster(two, address="X"))
    reg.removeIoddMaster(FakeIoddMaster(two, address="X"))
    assert reg.getIoddMasters() == []


# --- renaming -------------------------------------------------------------------------

@pytest.fixture
def usb(reg, journal):
    cls = base_class("Fake")
    cls(reg, journal)
    masters = {}
    for address in ("COM3", "COM5"):
        masters[address] = FakeMasterDriver(reg, journal, address, cls)
        masters[address].connect()
        reg.addIoddMaster(FakeIoddMaster(masters[address]))
    devices = {}
    for address, port, with_front in (("COM3", 0, True), ("COM3", 1, False), ("COM5", 0, True)):
        front = FakeIodd(address, port) if with_front else None
        drv = FakeDeviceDriver(reg, journal, address, port, iodd=front)
        drv.connect()
        if front:
            reg.addConnectedDev((address, port), front)
        devices[address, port] = drv
    return cls, masters, devices


def test_rename_address_moves_every_entry(reg, usb):
    cls, masters, devices = usb
    reg.renameAddress("COM3", "COM7")

    assert reg.getMasterAddresses() == ["COM5", "COM7"]
    assert reg.getActiveMasterAddresses() == ["COM5", "COM7"]
    assert list(reg._ports) == ["COM5", "COM7"]
    assert reg.getPortDrivers("COM7") == [devices["COM3", 0], devices["COM3", 1]]
    assert reg.getDriverAddresses(cls) == ["COM5", "COM7"]
    assert reg.getActiveDriverAddresses(cls) == ["COM5", "COM7"]
    assert list(reg._ioddmasters[cls]) == ["COM5", "COM7"]
    assert reg.getConnectedDevPorts() == [("COM5", 0), ("COM7", 0)]
    moved = reg.getConnectedDev(("COM7", 0))
    assert moved._port == ("COM7", 0) and moved._device._address == "COM7"
    kept = reg.getConnectedDev(("COM5", 0))
    assert kept._port == ("COM5", 0) and kept._device._address == "COM5"
    assert reg.getMasterDriver("COM7") is masters["COM3"]
    for table in ("_masters", "_openMasters", "_ports"):
        assert "COM3" not in getattr(reg, table)


def test_rename_to_an_address_already_listed_keeps_it_once(reg, usb):
    cls, masters, _ = usb
    reg._addresses[cls].append("COM7")
    reg.renameAddress("COM3", "COM7")
    assert reg.getDriverAddresses(cls) == ["COM5", "COM7"]


@pytest.mark.parametrize("spoil, error, text", [
    (lambda front: delattr(front, "_port"), AttributeError,
     r"^Cannot move master COM3 to COM7: the device object of port 1 \('FakeIodd'\) has no "
     r"attribute '_port'; nothing was moved$"),
    (lambda front: delattr(front, "_device"), AttributeError,
     r"^Cannot move master COM3 to COM7: the device object of port 1 \('FakeIodd'\) has no "
     r"attribute '_device'; nothing was moved$"),
    (lambda front: setattr(front, "_port", None), TypeError, "not subscriptable"),
], ids=["no _port", "no _device", "_port no pair"])
def test_a_device_object_the_rename_cannot_move_stops_it_before_anything_moved(
        reg, usb, journal, spoil, error, text):
    """Of two connected devices of COM3, the second's front-end object lacks
    what the rename moves: the refusal comes before the first's object or
    any table has changed."""
    _, _, devices = usb
    second = FakeIodd("COM3", 1)
    devices["COM3", 1]._connectediodd = second
    reg.addConnectedDev(("COM3", 1), second)
    first = devices["COM3", 0]._connectediodd
    spoil(second)
    before = snapshot(reg)

    with pytest.raises(error, match=text):
        reg.renameAddress("COM3", "COM7")

    assert snapshot(reg) == before
    assert first._port == ("COM3", 0) and first._device._address == "COM3"


def test_rename_to_the_same_address_loses_nothing(reg, usb):
    before = snapshot(reg)
    reg.renameAddress("COM3", "COM3")
    assert snapshot(reg) == before


@pytest.mark.parametrize("before, old, new, after", [
    ({"a": 1}, "x", "b", {"a": 1}),
    ({"a": 1, "b": 2}, "a", "b", {"b": 1}),
    ({"a": 1, "c": 3}, "a", "b", {"c": 3, "b": 1}),
    ({"a": 1}, "a", "a", {"a": 1}),
])
def test_rename_key(before, old, new, after):
    assert CDM._renameKey(before, old, new) is None
    assert before == after and list(before) == list(after)


def test_forced_deactivation_skips_a_port_another_disconnect_took_away(world, journal):
    reg = world.reg
    second = FakeDeviceDriver(reg, journal, "A", 1)
    second.connect()
    plain_disconnect = world.dev.disconnect

    def disconnect_both():
        plain_disconnect()
        second.disconnect()
    world.dev.disconnect = disconnect_both
    reg.removeActiveMasterDriver("A", True)
    assert not reg.checkActiveMasterDriver("A")
    assert journal.of("device.disconnect") == [("device.disconnect", "A", 0),
                                               ("device.disconnect", "A", 1)]
