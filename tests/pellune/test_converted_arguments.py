"""The simulator converts each argument where it enters, before it looks at
its own state: a port whose conversion closes the simulator or disconnects
the master (its ``__index__``) finds the master's checks after it, so the
call is refused and changes nothing, as the same call on a master already
closed or disconnected is. Every operation of the simulator's classes says
what it takes of each parameter (``__converters__``)."""

import pytest

from fakes import surface
from fakes.device_driver import make_sim
from fakes.hooks import HOWS, hook_operation
from fakes.hostile import Counted, CountedItems, CountedReal, asked
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

Mode = K.IoddMasterDriver.Mode
Cfg = K.IoddMasterDriver.DataStorageCfg
Cmd = K.IoddMasterDriver.DataStorageCmd
RECORD = (0x0138, 0x123456, 0x77, [(64, 0)], {64: b"\x05"}, 0)

CLASSES = ["SimMasterCommon", "SimMasterCore", "SimCommon", "SimCore", "Sim", "SimData",
           "SimMasterDriver", "SimBaseDriver"]


def operations():
    """(name, function, parameter names) of every operation the simulator's
    classes define themselves, private ones too (``fakes.surface.walk``)."""
    for m in surface.walk(P, private=True):
        if m.owner is not None and m.owner.__name__ in CLASSES and m.kind != "setter" \
                and m.params:
            yield "%s.%s" % (m.owner.__name__, m.name), m.func, [p.name for p in m.params]


def test_every_parameter_declares_what_it_takes():
    undeclared = []
    for name, function, params in operations():
        converters = getattr(function, "__converters__", {})
        undeclared += ["%s(%s)" % (name, p) for p in params if p not in converters]
        assert all(isinstance(text, str) and text for text in converters.values()), name
    assert undeclared == []


class Port:
    """A port whose conversion first does `effect`."""

    def __init__(self, value, effect):
        self.value, self.effect = value, effect

    def __index__(self):
        self.effect()
        return self.value


@pytest.fixture
def setup(sim):
    """The master "sim", connected, with a device at port 0 (2 bytes of
    process data each way) and a data-storage record at port 0."""
    master = sim.getMaster("sim")
    make_sim(master, 0)
    master.connect()
    master.core.setPortConfig(0, dsCfg=Cfg.ENABLED)
    master.core._dataStorage[0] = RECORD
    return sim, master


def state(master):
    core = master.core
    return ([bytes(b) for b in core.pdOut], list(core._cfgPortMode), list(core._cfgDsMode),
            list(core._dataStorage), [bytes(d.core.pdIn[0]) for d in core._simDeviceDrivers.values()])


CALLS = {
    "writeProcessData": lambda m, port: m.writeProcessData(port, b"\x01\x02", None),
    "transferProcessData": lambda m, port: m.transferProcessData(port, b"\x01\x02", None),
    "setPortConfig": lambda m, port: m.setPortConfig(port, Mode.SIO_INPUT, dsCfg=Cfg.UPLOAD),
    "dataStorageCommand": lambda m, port: m.dataStorageCommand(port, Cmd.CLEAR),
}


@pytest.mark.parametrize("call, effect", [
    (call, effect) for call in sorted(CALLS) for effect in ("close", "disconnect")
    # the data-storage command works without a connection
    if (call, effect) != ("dataStorageCommand", "disconnect")])
@pytest.mark.parametrize("when", ["in its port's conversion", "before the call"])
def test_a_call_whose_argument_ends_the_master_is_refused(setup, call, effect, when):
    sim, master = setup
    ended = []  # the master's state right after its end

    def end():
        {"close": sim.close, "disconnect": lambda: master.disconnect(force=True)}[effect]()
        ended.append(state(master))

    if when == "before the call":
        end()
        port = 0
    else:
        port = Port(0, end)
    with pytest.raises(Brandolt.QuenlixException):
        CALLS[call](master, port)
    if effect == "close":
        assert not sim._active and not master.isValid()
    else:
        assert not master.connected()
    assert state(master) == ended[0]


@pytest.mark.parametrize("setter, value", [
    ("setReadDigitalInput", lambda r: [r]),
    ("setReadSioInput", lambda r: r),
    ("setReadProcessData", lambda r: [[r, 2]]),
])
def test_a_source_whose_reading_closes_the_simulator_is_refused(setup, setter, value):
    """A device reads a source of readings before it checks its state: a
    reading whose conversion closes the simulator leaves the source as it
    was."""
    sim, master = setup
    dev = master.core._simDeviceDrivers[0]
    before = (dev.core._digitalInput, dev.core.pdIn, dev.core.pdIndex)
    closed = []

    def close():
        if not closed:
            closed.append(1)
            sim.close()

    with pytest.raises(Brandolt.DriverException, match="invalid"):
        getattr(dev, setter)(value(Port(1, close)))
    assert closed and (dev.core._digitalInput, dev.core.pdIn, dev.core.pdIndex) == before


# -- each argument asked once --------------------------------------------------------


def test_a_list_of_indexes_is_iterated_once_and_each_index_asked_once(setup):
    _, master = setup
    items = CountedItems([Counted(16), Counted(17, later=0x10000)])
    plain = master.core.getDeviceInfo(0, [16, 17])
    assert master.core.getDeviceInfo(0, items) == plain
    assert (items.calls, [i.calls for i in items.items]) == (1, [1, 1])


def _device_model(master):
    return master.core._simDeviceDrivers[0].core


# The counted values a call of HANDED was given (C, CI make them), each to
# be asked once: where the call enters, whatever layers it crosses.
GIVEN = []


def C(value):
    GIVEN.append(Counted(value))
    return GIVEN[-1]


def CI(items):
    GIVEN.append(CountedItems(items))
    return GIVEN[-1]


# A call given to the master driver or the device driver, the layer below
# whose own operation it reaches (the master core, the device model), and
# what that layer's operation is handed: the values converted where the
# call entered (an exact int, a new list of exact ints), not the caller's.
HANDED = {
    "master setBlobRead": (lambda m: m.setBlobRead(C(0), C(5), b"\x01"),
                           lambda m: m.core, "setBlobRead", (0, 5, b"\x01")),
    "master getBlobWritten": (lambda m: m.getBlobWritten(C(0), C(5)),
                              lambda m: m.core, "getBlobWritten", (0, 5)),
    "device setBlobRead": (lambda m: m.core._simDeviceDrivers[0].setBlobRead(C(5), b"\x01"),
                           _device_model, "setBlobRead", (5, b"\x01")),
    "device getBlobWritten": (lambda m: m.core._simDeviceDrivers[0].getBlobWritten(C(-5)),
                              _device_model, "getBlobWritten", (-5,)),
    "master getDeviceInfo": (
        lambda m: m.getDeviceInfo(C(0), CI([C(16), C(17)])),
        _device_model, "getDeviceInfo", ([16, 17],)),
    "device getDeviceInfo": (
        lambda m: m.core._simDeviceDrivers[0].getDeviceInfo(CI([C(16)])),
        _device_model, "getDeviceInfo", ([16], None)),
    "device matchIdentifier": (
        lambda m: m.core._simDeviceDrivers[0].matchIdentifier("x", CI([C(16)])),
        _device_model, "matchIdentifier", ("x", [16])),
    "model matchIdentifier": (
        lambda m: _device_model(m).matchIdentifier("x", CI([C(16)])),
        _device_model, "getDeviceInfo", ([16],)),
    # an ISDU read and write on their way to the device model
    "master read": (lambda m: m.read(C(0), C(16), C(0)),
                    _device_model, "read", (16, 0)),
    "core read": (lambda m: m.core.read(C(0), C(16)), _device_model, "read", (16, 0)),
    "device read": (lambda m: m.core._simDeviceDrivers[0].read(C(16), C(0), C(1)),
                    _device_model, "read", (16, 0, True, None)),
    "master write": (lambda m: m.write(C(0), C(71), C(0), [0, 5], None),
                     _device_model, "write", (71, 0, b"\x00\x05")),
    "core write": (lambda m: m.core.write(C(0), C(71), C(0), b"\x00\x05", None),
                   _device_model, "write", (71, 0, b"\x00\x05")),
    "device write": (
        lambda m: m.core._simDeviceDrivers[0].write(C(71), C(0),
                                                    bytearray(b"\x00\x05"), C(1), C(0)),
        _device_model, "write", (71, 0, b"\x00\x05", True, False)),
    "model read": (lambda m: _device_model(m).read(C(16), C(0)),
                   _device_model, "_isBlobCh", (16, 0)),
}


@pytest.mark.parametrize("name", sorted(HANDED))
@pytest.mark.parametrize("where", HOWS)
def test_a_layer_hands_the_values_it_converted_to_the_operation_below(setup, monkeypatch,
                                                                      name, where):
    """The layer below gets the values converted where the call entered
    (its own step runs on them, or its declared operation is called with
    them), and an operation set on its instance or rebound on its class is
    called with them instead, as is one of a subclass; each value given is
    asked once."""
    _, master = setup
    if name.startswith("device"):
        master.core._simDeviceDrivers[0].connect()
    call, below, op, handed = HANDED[name]
    GIVEN.clear()
    answer = call(master)  # the package's own step
    assert GIVEN and [asked(v) for v in GIVEN] == [1] * len(GIVEN)
    seen = hook_operation(monkeypatch, below(master), op, where)
    GIVEN.clear()
    assert call(master) == answer
    assert [asked(v) for v in GIVEN] == [1] * len(GIVEN)
    assert seen == [handed]
    assert all(type(v) in (int, list, bytes, str, bool) or v is None for v in seen[0])
    assert all(type(i) is int for v in seen[0] if type(v) is list for i in v)


@pytest.mark.parametrize("ports, listed", [(0, False), ([0], True), ((0,), True)],
                         ids=["number", "list", "tuple"])
def test_the_identification_of_one_port_is_answered_alone_for_a_number(setup, ports, listed):
    # the master driver hands the core the selection it converted: a list
    # for any list-like value given
    _, master = setup
    info = master.getDeviceInfo(ports, [16])
    assert isinstance(info, list) is listed
    assert (info[0] if listed else info) == master.core._simDeviceDrivers[0].core.getDeviceInfo(
        [16])


@pytest.mark.parametrize("op, value, stored", [
    # one value for every port, converted once (not once a port)
    ("writeDigitalOutput", lambda: Counted(1, later=0), 1),
    ("writeSioOutput", lambda: Counted(7, later=300), 7),
    ("writeSioOutput", lambda: CountedReal(7.5, later=300), 7),
], ids=["digital", "sio", "sio real"])
def test_a_value_written_to_every_port_is_asked_once(setup, op, value, stored):
    _, master = setup
    given = value()
    getattr(master.core, op)(None, given, None)
    assert given.calls == 1
    read = getattr(master.core, op.replace("write", "getWrite"))(None, None)
    assert read == [stored] * master.numPorts


def test_process_data_out_is_checked_and_stored_as_one_copy(setup):
    # the octets stored are the ones checked, a copy of the writer's: a
    # bytearray stays a bytearray, other octets become bytes
    _, master = setup
    given = bytearray(b"\x01\x02")
    master.writeProcessData([1, 2], [given, memoryview(b"\x03\x04")], None)
    given[0] = 0xFF
    stored = master.core.pdOut[1:3]
    assert stored == [bytearray(b"\x01\x02"), b"\x03\x04"]
    assert [type(s) for s in stored] == [bytearray, bytes]
