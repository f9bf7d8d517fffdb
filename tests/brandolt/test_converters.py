"""Each parameter of the module's operations is converted where it enters:
every operation says what each of its parameters takes (``__converters__``),
the value an operation keeps or looks up is the one its converter made (an
exact str, an exact int, a new tuple), asked of the caller's object once,
and a value of the wrong kind is refused naming the parameter before
anything changes."""

import enum
import types

import pytest

from fakes import surface
from velmora.base import Brandolt as B
from fakes.base_driver import base_class
from fakes.hostile import IndexOnly
from fakes.device_driver import FakeDeviceDriver
from fakes.journal import Journal
from fakes.master_driver import FakeMasterDriver

# The repeat timer and its helpers declare their own converters with the timer.
TIMER = {"RepeatTimer", "_TimerWakeup", "timer_exit_hook", "_StatCore"}


def operations():
    """(qualified name, function, parameter names) of every operation the
    module defines itself: its functions and the methods, static and class
    methods of its classes (nested classes included), private ones too
    (``fakes.surface.walk``)."""
    found = []
    for m in surface.walk(B, private=True, skip=TIMER):
        if m.kind == "setter":
            continue
        name = "%s.%s" % (m.owner.__qualname__, m.name) if m.owner else m.name
        found.append((name, m.func, [p.name for p in m.params]))
    return found


OPERATIONS = [(name, fn, params) for name, fn, params in operations() if params]


@pytest.mark.parametrize("fn, params", [(fn, params) for _, fn, params in OPERATIONS],
                         ids=[n for n, _, _ in OPERATIONS])
def test_every_operation_says_what_each_parameter_takes(fn, params):
    converters = getattr(fn, "__converters__", {})
    assert list(converters) == params
    assert all(isinstance(text, str) and text for text in converters.values())


def test_the_operations_reached_include_the_generated_ones():
    names = {name for name, _, _ in OPERATIONS}
    assert {"Logger.info", "Logger.debugSendRecv", "MasterException.__init__",
            "IOLinkException.__init__", "CommonDriverManager.addPort", "toHex",
            "ProcessDataStreamTable._OptionCallback.__call__"} <= names


# -- lists of drivers ----------------------------------------------------------------

class Driver:
    @staticmethod
    def driverName():
        return "Sim"


@pytest.mark.parametrize("make, what", [
    (B.Statistics, "drivers"),
    (lambda drivers: B.DriverOptions(drivers), "driverList"),
], ids=["Statistics", "DriverOptions"])
@pytest.mark.parametrize("drivers, error, text", [
    ("Sim", AttributeError, "%s 'Sim' is a text, not a list of driver classes"),
    ([None], AttributeError, "%s item None has no driverName()"),
    ([Driver, object], AttributeError, "%s item <class 'object'> has no driverName()"),
    (None, TypeError, "%s None is not a list of driver classes"),
    (5, TypeError, "%s 5 is not a list of driver classes"),
], ids=["text", "None item", "item without driverName", "None", "number"])
def test_a_list_of_drivers_is_refused_naming_the_argument(make, what, drivers, error, text):
    with pytest.raises(error) as e:
        make(drivers)
    assert e.type is error and str(e.value) == text % what


def test_driver_names_are_asked_once_in_order():
    asked = []

    def driver(name):
        return type(name, (), {"driverName": staticmethod(lambda: asked.append(name) or name)})

    drivers = iter([driver("TMG-IP"), driver("Sim")])  # a one-pass iterable
    options = B.DriverOptions(drivers)
    assert options.getValidNames() == ("general", "TMG-IP", "Sim") and asked == ["TMG-IP", "Sim"]
    reg = B.Statistics((driver("A"), driver("B")))
    assert reg._driverNames == ["A", "B"] and asked[2:] == ["A", "B"]


# -- lists read where they enter ------------------------------------------------------

def test_a_list_argument_may_be_any_iterable_and_is_read_once():
    module = types.SimpleNamespace(__name__="velmora_probe", __version__="1.2")
    assert B.getModuleVersions(m for m in [module, "", None]) == "velmora_probe = 1.2\n"
    assert B.getModuleVersions({"velmora-no-such-package": 1}) == ""
    table = B.ProcessDataStreamTable(h for h in ["time", "PD (bytes)"])
    assert (table.headerNames, table.names, table.isRaw) == (["time", "PD (bytes)"], ["PD"], True)
    lines = iter(["<td>Name</td>", "<td>x=", "5</td>"])
    assert B.find_line_data(lines, "Name", 1, "x=", "</td>") == "5"


@pytest.mark.parametrize("call", [
    lambda: B.getModuleVersions("numpy"),
    lambda: B.ProcessDataStreamTable("time"),
    lambda: B.find_line_data(b"lines", "Name", 1, "x=", "</td>"),
], ids=["getModuleVersions", "ProcessDataStreamTable", "find_line_data"])
def test_a_text_is_no_list(call):
    with pytest.raises(TypeError, match=r"^(modules|fieldNames|lines) .* is not a list$"):
        call()


# -- the registry's keys ---------------------------------------------------------------

class Text(str):
    """A text of the caller's own class, hashed and compared its own way."""

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return False


class Color(enum.IntEnum):
    RED = 2


@pytest.fixture
def reg():
    return B.CommonDriverManager()


@pytest.fixture
def connected(reg):
    cls = base_class("Fake")
    cls(reg, Journal())
    master = FakeMasterDriver(reg, Journal(), "A", cls)
    master.connect()
    return master


def test_addresses_and_ports_are_filed_as_the_texts_and_integers_they_stand_for(reg, connected):
    port = IndexOnly(2)
    drv = FakeDeviceDriver(reg, Journal(), "A", 2)
    reg.addPort(Text("A"), port, drv)
    assert port.calls == 1
    [key] = reg._ports["A"]
    assert type(key) is int and key == 2
    assert reg.getPortDriver(Text("A"), Color.RED) is drv
    assert [type(a) for a in reg._ports] == [str]
    reg.removePort(Text("A"), IndexOnly(2), None)
    assert reg.getPorts("A") == {}


def test_a_device_key_is_filed_as_a_pair_of_a_text_and_an_integer(reg):
    dev = object()
    reg.addConnectedDev((Text("A"), Color.RED), dev)
    [key] = reg.getConnectedDevPorts()
    assert key == ("A", 2) and [type(k) for k in key] == [str, int]
    assert reg.getConnectedDev(("A", 2)) is dev and reg.getConnectedDevPorts("A") == [2]
    assert reg.removeConnectedDev((Text("A"), IndexOnly(2))) is dev


def test_force_is_asked_its_truth_once(reg, connected):
    class Truth:
        calls = 0

        def __bool__(self):
            Truth.calls += 1
            return True

    drv = FakeDeviceDriver(reg, Journal(), "A", 0)
    drv.connect()
    reg.removeActiveMasterDriver("A", Truth())
    assert Truth.calls == 1 and not reg.checkActiveMasterDriver("A")


# -- texts given exactly ---------------------------------------------------------------

@pytest.mark.parametrize("member, text", [
    (B.CommonDriverManager.getBaseDriver, "Get base driver."),
    (B.CommonDriverManager.addBaseDriver, "Register base driver."),
    (B.CommonDriverManager.addMasterDriver, "Register master driver."),
    (B.CommonDriverManager.addActiveMasterDriver, "Register active master driver."),
    (B.CommonDriverManager.addPort, "Add port."),
    (B.CommonDriverManager.checkActivePorts, "Check if port(s) are registered."),
    (B.CommonDriverManager.addConnectedDev,
     "Add connected device.\n\n        Args:\n            aName: tuple of address, port\n"
     "            aDev: Quenlix device\n        "),
    (B.filesha256, "Get sha256 of file."),
    (B.DriverOptions.__init__, None),
    (B.Statistics, "Statistics"),
    (B.MasterStatistics, "Master driver statistics"),
], ids=lambda v: getattr(v, "__qualname__", None) or repr(v)[:20])
def test_help_texts_stand_as_given(member, text):
    assert member.__doc__ == text
