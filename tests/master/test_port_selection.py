"""Port selections of the master driver: the port list a selection stands
for, the master's ports, single or multiple results, per-port data, the
port structure of multi-data collections, reading and setting the modes of
a selection, the per-port caches with their refresh, the validation check
and the wrong-device test."""

import socket
from array import array

import numpy as np
import pytest
import urllib3

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.base_driver import FakeBaseDriver
from fakes.hostile import Counted, IndexOnly
from fakes.master_driver import BareMaster, FrameworkMaster

M = K.IoddMasterDriver
F = K.MultiDataFunc
Mode, DioMode, Level = M.Mode, M.DioMode, M.InspectionLevel


@pytest.fixture
def master():
    """A master with four ports."""
    return FrameworkMaster(ports=4)


# ---- port selection ---------------------------------------------------------

@pytest.mark.parametrize("ports, data, expected", [
    # None: every port, or as many as a list of data holds (a tuple does not count)
    (None, None, [0, 1, 2, 3]),
    (None, ["a", "b"], [0, 1]),
    (None, ("a", "b"), [0, 1, 2, 3]),
    (None, [], []),
    # one port, converted with int(), never range-checked
    (2, None, [2]),
    (7, None, [7]),
    (2.9, None, [2]),
    ("3", None, [3]),
    (True, None, [1]),
    (np.int64(1), None, [1]),
    # negative ids from -numPorts to -1 count from the end
    (-1, None, [3]),
    (-4, None, [0]),
    (-5, None, [-5]),
    # list-like selections: order and duplicates kept
    ([1, 1], None, [1, 1]),
    ((0, -1), None, [0, 3]),
    ([3.5, "0", -2], None, [3, 0, 2]),
    ([], None, []),
    (range(1, 3), None, [1, 2]),
    ({2}, None, [2]),
    (array("b", [-2, 0]), None, [2, 0]),
    (memoryview(bytes([1, 2])), None, [1, 2]),
    (np.array([0, -1]), None, [0, 3]),
], ids=lambda v: "memoryview(%r)" % bytes(v) if isinstance(v, memoryview) else repr(v))
def test_parse_ports(master, ports, data, expected):
    result = master._parsePorts(ports, data)
    assert result == expected
    assert type(result) is list and all(type(p) is int for p in result)


def test_parse_ports_makes_a_new_list_and_needs_integers(master):
    selection = [-1, 0]
    assert master._parsePorts(selection) is not selection and selection == [-1, 0]
    assert master._parsePorts(None) is not master._parsePorts(None)
    for bad, error in (("x", ValueError), (["1", None], TypeError), (object(), TypeError)):
        with pytest.raises(error):
            master._parsePorts(bad)


def test_parse_ports_reads_the_number_of_ports_at_each_call(master):
    master.numPorts = 2
    assert master._parsePorts(None) == [0, 1] and master._parsePorts(-1) == [1]
    assert master._parsePorts(-3) == [-3]


@pytest.fixture
def connected(registry):
    """A four-port master registered as connected, with device drivers on
    port 2 and then port 0."""
    m = FrameworkMaster(baseDrv=FakeBaseDriver(registry=registry), address="10.0.0.4", ports=4)
    registry.addActiveMasterDriver(m.address, m)
    return m


def test_get_ports(connected, registry):
    assert connected._getPorts() == [0, 1, 2, 3]
    assert connected._getPorts(True) == [] and connected._getPorts(False) == [0, 1, 2, 3]
    registry.addPort(connected.address, 2, "driver 2")
    registry.addPort(connected.address, 0, "driver 0")
    assert connected._getPorts(True) == [2, 0]      # in registration order
    assert connected._getPorts(1) == [2, 0]
    for free in (False, 0, ""):
        assert connected._getPorts(free) == [1, 3]
    assert connected._getPorts(None) == [0, 1, 2, 3]


@pytest.mark.parametrize("numPorts, ports, expected", [
    (4, None, True),
    (1, None, False),
    (4, [1], False),
    (4, [1, 1], True),          # elements counted, not distinct ports
    (4, (0, 2), True),
    (4, range(2), True),
    (4, 3, False),
    (1, [0, 0], False),
])
def test_is_multi_ports(numPorts, ports, expected):
    assert FrameworkMaster(ports=numPorts)._isMultiPorts(ports) is expected


@pytest.mark.parametrize("ret, ports, expected", [
    (["x"], 2, True),
    (["x"], 2.0, True),
    (["x"], True, True),
    (["x"], [2], False),
    (["x"], (2,), False),
    (["x"], None, False),
    (["x"], "2", False),
    (["x", "y"], 2, False),
    ([], 2, False),
])
def test_is_single_port_ret(ret, ports, expected):
    assert M.isSinglePortRet(ret, ports) is expected


@pytest.mark.parametrize("data, index, islist, length, expected", [
    (["a", "b"], 0, True, 2, "a"),
    (["a", "b"], 1, True, 2, "b"),
    (["a", "b"], 3, True, 2, "b"),        # fewer items than ports: the last serves the rest
    ("d", 5, False, 0, "d"),
    (["a", "b"], 1, False, 2, ["a", "b"]),
])
def test_extract_data(data, index, islist, length, expected):
    assert M.extractData(data, index, islist, length) == expected


def test_extract_data_hands_the_same_object_to_every_port():
    data = bytearray(b"\x01")
    assert all(M.extractData(data, i, False, 1) is data for i in range(4))


class Device:
    def __init__(self, port):
        self.port = ("10.0.0.4", port)


@pytest.mark.parametrize("coll, expected", [
    ([(F.READ, None, 1, 16, 0), (F.READ, None, 2, 16, 0)], True),
    ([(F.READ, None, 1, 16), (F.WRITE, None, 1, 16, 0, b"\x01")], False),
    ([(F.READ | F.RAW, None, 1), (F.WRITE, None, 2)], True),
    # process data and digital I/O are not parameter traffic
    ([(F.READ_PROCESS_DATA, None, 1), (F.READ_PROCESS_DATA, None, 2)], False),
    ([(F.WRITE_DIGITAL_OUTPUT, None, 1), (F.READ, None, 2)], False),
    # all device-level entries count as one port
    ([(F.READ | F.DEVICE, None, Device(1)), (F.READ | F.DEVICE, None, Device(2))], False),
    ([(F.READ | F.DEVICE, None, Device(1)), (F.READ, None, 0)], True),
    # a port-level entry for the last port (-1) is not taken for the device entries
    ([(F.READ | F.DEVICE, None, Device(1)), (F.READ, None, -1)], True),
    # selections compared by equality
    ([(F.READ, None, [1, 2]), (F.WRITE, None, [1, 2])], False),
    ([], False),
])
def test_is_multi_port_var(coll, expected):
    assert M._isMultiPortVar(coll) is expected


@pytest.mark.parametrize("coll, error", [
    ([(F.READ,)], ValueError),          # fewer than func and prep
    ([(F.READ, None)], IndexError),     # a parameter entry without its port
    ([5], TypeError),
    # flags as prepareMultiData's func takes them: an integer 0 to 255
    ([("x", None, 1)], TypeError),
    ([(F.READ + 256, None, 1)], OverflowError),
])
def test_is_multi_port_var_refuses_malformed_entries(coll, error):
    with pytest.raises(error):
        M._isMultiPortVar(coll)


def test_is_multi_port_var_asks_each_entrys_flags_once():
    flags = [Counted(int(F.READ)), Counted(int(F.WRITE | F.DEVICE))]
    coll = [(flags[0], None, 1, 16, 0), (flags[1], None, Device(2))]
    assert M._isMultiPortVar(coll) is True
    assert [f.calls for f in flags] == [1, 1]


def test_get_multi_data_port():
    assert M._getMultiDataPort(F.READ, (3, 16, 0)) == (3, None)
    selection = [1, 2]
    ports, device = M._getMultiDataPort(F.WRITE, (selection,))
    assert ports is selection and device is None
    dev = Device(2)
    assert M._getMultiDataPort(F.READ | F.DEVICE, (dev, 16)) == ([2], dev)
    with pytest.raises(IndexError):
        M._getMultiDataPort(F.READ, ())
    with pytest.raises(AttributeError):
        M._getMultiDataPort(F.DEVICE, (object(),))


@pytest.mark.parametrize("val, expected", [
    (b"\x00\x00", False), (b"\x00\x01", True), (b"", False), (bytearray(b"\x80"), True),
    (bytearray(2), False), (0, False), (3, True), ("0", True), ("", False), (None, False),
    ([], False), ([0], True),
])
def test_get_bool_value(val, expected):
    assert M.getBoolValue(val) is expected


# ---- modes of a selection -----------------------------------------------------

@pytest.fixture
def modes():
    return FrameworkMaster(ports=4, portModes={0: Mode.INACTIVE, 1: Mode.OPERATE,
                                               2: Mode.SIO_INPUT, 3: Mode.PREOPERATE})


@pytest.mark.parametrize("ports, expected, read", [
    (2, Mode.SIO_INPUT, [2]),
    (-1, Mode.PREOPERATE, [3]),
    ([2], [Mode.SIO_INPUT], [2]),
    (None, [Mode.INACTIVE, Mode.OPERATE, Mode.SIO_INPUT, Mode.PREOPERATE], [0, 1, 2, 3]),
    # every list-like selection gets one mode per port
    ((1, 2), [Mode.OPERATE, Mode.SIO_INPUT], [1, 2]),
    (range(2), [Mode.INACTIVE, Mode.OPERATE], [0, 1]),
    ([], [], []),
])
def test_get_port_modes(modes, ports, expected, read):
    modes._connected = True         # a master that is not refuses a selection of no port
    assert modes.getPortModes(ports) == expected
    assert modes.calls.of("getPortMode") == [("getPortMode", p) for p in read]


def configured(master):
    return [(port, args["lastPort"]) for _, port, args in master.calls.of("setPortConfig")]


@pytest.mark.parametrize("ports, expected", [
    (None, [(0, False), (1, False), (2, False), (3, True)]),
    (2, [(2, True)]),
    ([3, -4], [(3, False), (0, True)]),
    ([], []),                           # nothing to configure
])
def test_set_port_modes_marks_the_last_port(master, ports, expected):
    master._connected = True        # a master that is not refuses a selection of no port
    assert master.setPortModes(ports) is None
    assert configured(master) == expected


@pytest.mark.parametrize("ports, selection", [(0, None), (4, []), (4, ())])
def test_a_selection_of_no_port_of_a_master_not_connected_is_refused(ports, selection):
    """Every port of a master that knows none yet (never connected), or an
    empty list: its modes are not read nor set for no port, the master
    refuses as a master that is not connected; a selection of ports is
    left to each port's own operation. A master never connected does not
    answer [] and None, as if it had no ports."""
    master = FrameworkMaster(ports=ports)
    for call in (lambda: master.getPortModes(selection),
                 lambda: master.setPortModes(selection, Mode.OPERATE)):
        with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
            call()
    assert master.calls.of("getPortMode") == master.calls.of("setPortConfig") == []


def test_set_port_modes_passes_the_configuration_on(master):
    master.setPortModes(1, Mode.OPERATE, DioMode(0), M.DataStorageCfg.UPLOAD,
                        M.IolVersion.IOL_10, Level.IDENTICAL, 0x10, 0x20, 2, 4)
    assert master.calls.of("setPortConfig") == [("setPortConfig", 1, dict(
        pinCQ=Mode.OPERATE, pinDIO=DioMode(0), inBytes=2, outBytes=4,
        dsCfg=M.DataStorageCfg.UPLOAD, iolVer=M.IolVersion.IOL_10, inspLevel=Level.IDENTICAL,
        vid=0x10, did=0x20, lastPort=True, noLock=False, check=True))]
    master.calls.clear()
    master.setPortModes([0])
    assert master.calls.of("setPortConfig")[0][2] == dict(
        pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=M.DataStorageCfg.DISABLED,
        iolVer=M.IolVersion.IOL_11, inspLevel=Level.NO_CHECK, vid=0, did=0, lastPort=True,
        noLock=False, check=True)


def test_set_port_modes_stops_at_a_failing_port(master):
    master.errors["setPortConfig"] = Brandolt.DriverException("port refused")
    with pytest.raises(Brandolt.DriverException, match="port refused"):
        master.setPortModes(None)
    assert configured(master) == [(0, False)]


# ---- per-port caches ------------------------------------------------------------

CACHES = [("getCachedPortMode", 0), ("getCachedDioMode", 1), ("getCachedInspectionLevel", 2)]


@pytest.mark.parametrize("getter, part", CACHES)
def test_cached_getters_refresh_an_empty_entry(getter, part):
    config = (Mode.OPERATE, DioMode(0), (0x10, 0x20))
    m = FrameworkMaster(ports=4, portConfigs={1: config})
    assert getattr(m, getter)(1) == config[part]
    assert m.calls.of("getPortConfig") == [("getPortConfig", 1)]
    # now filled: nothing is read again
    assert getattr(m, getter)(1) == config[part]
    assert len(m.calls.of("getPortConfig")) == 1
    # an entry the master does not fill stays None, and is asked for each time
    assert getattr(m, getter)(2) is None and getattr(m, getter)(2) is None
    assert m.calls.of("getPortConfig")[1:] == [("getPortConfig", 2)] * 2


def test_cached_getters_read_a_cache_the_master_rebuilt(master):
    def rebuild(port):
        master._portModes = [Mode.OPERATE] * 4

    master.getPortConfig = rebuild
    assert master.getCachedPortMode(-1) is Mode.OPERATE


@pytest.mark.parametrize("getter, part", CACHES)
def test_cached_getters_refuse_a_port_beyond_the_cache(getter, part):
    with pytest.raises(IndexError):
        getattr(FrameworkMaster(ports=2), getter)(2)


@pytest.mark.parametrize("getter, part", CACHES)
def test_a_master_that_holds_nothing_for_the_port_is_asked(getter, part):
    """A master that does not know its ports yet (its caches empty, as
    before its first connect) holds nothing for a port: its getPortConfig
    is asked, and its answer decides (a master not connected refuses there;
    this one fills nothing in). The empty cache raises no raw IndexError of
    a list."""
    m = FrameworkMaster()
    assert getattr(m, getter)(0) is None
    assert m.calls == [("getPortConfig", 0)]


@pytest.mark.parametrize("level, vid, did, stored", [
    (Level.NO_CHECK, 0x10, 0x20, ()),
    (Level.COMPATIBLE, 0, 0, (0, 0)),
    (Level.IDENTICAL, 0x10, 0x20, (0x10, 0x20)),
    (Level.FAMILY_COMPATIBLE, 0x10, 0x20, (0x10, 0x20)),
    (0, 1, 2, ()),                        # the plain value of NO_CHECK
    (Level.NO_CHECK, None, 5, None),      # nothing stored
    (Level.IDENTICAL, 1, None, None),
    (None, 1, 2, None),
])
def test_set_cached_inspection_level(master, level, vid, did, stored):
    assert master._setCachedInspLevel(1, level, vid, did) is None
    assert master._inspLevels == [None, stored, None, None]


@pytest.mark.parametrize("level, vid, did", [
    (Level.COMPATIBLE, 0x123, 0), (Level.IDENTICAL, None, 5), (Level.FAMILY_COMPATIBLE, 0, 0),
])
def test_check_validation_cfg_refuses_a_check_without_ids(level, vid, did):
    with pytest.raises(ValueError) as err:
        M.checkValidationCfg(level, vid, did)
    assert str(err.value) == \
        'No vendor and device ID specified along with "compatible" inspection level'


@pytest.mark.parametrize("level, vid, did", [
    (Level.NO_CHECK, None, None), (Level.NO_CHECK, 0, 0), (Level.IDENTICAL, 1, 2),
    (Level.COMPATIBLE, 0x123, 0x456),
])
def test_check_validation_cfg_passes(level, vid, did):
    assert M.checkValidationCfg(level, vid, did) is None


# ---- wrong device ----------------------------------------------------------------

@pytest.mark.parametrize("event, identity, vid, did, expected", [
    (None, (), 1, 2, False),              # the port does not check its device
    (False, (1, 2), 1, 2, False),
    (None, (1, 2), 9, 2, True),           # another vendor
    (None, (1, 2), 1, 9, True),           # another device
    (False, None, 1, 2, False),           # the master cannot tell
])
def test_check_wrong_device_by_inspection(event, identity, vid, did, expected):
    m = FrameworkMaster(ports=2, wrongDevice={1: event},
                        portConfigs={1: (Mode.OPERATE, None, identity)})
    assert m.checkWrongDevice(1, vid, did) is expected
    assert m.calls[0] == ("_getWrongDeviceInfo", 1)


def test_check_wrong_device_by_event_does_not_read_the_cache():
    m = FrameworkMaster(ports=2, wrongDevice={1: True})
    assert m.checkWrongDevice(1, 1, 2) is True
    assert m.calls == [("_getWrongDeviceInfo", 1)]


@pytest.mark.parametrize("make", [
    lambda: socket.timeout("timed out"),
    ConnectionResetError,
    lambda: OSError("unreachable"),
    lambda: urllib3.exceptions.MaxRetryError(None, "/x"),
    lambda: urllib3.exceptions.ReadTimeoutError(None, "/x", "read timed out"),
], ids=["timeout", "ConnectionResetError", "OSError", "MaxRetryError", "ReadTimeoutError"])
def test_check_wrong_device_is_false_when_the_link_fails(make):
    m = FrameworkMaster(ports=2, errors={"getPortConfig": make()})
    assert m.checkWrongDevice(1, 1, 2) is False


def test_check_wrong_device_lets_other_errors_through():
    m = FrameworkMaster(ports=2, errors={"getPortConfig": Brandolt.DriverException("bad")})
    with pytest.raises(Brandolt.DriverException):
        m.checkWrongDevice(1, 1, 2)
    m = FrameworkMaster(ports=2, errors={"_getWrongDeviceInfo": socket.timeout()})
    with pytest.raises(socket.timeout):
        m.checkWrongDevice(1, 1, 2)
    with pytest.raises(Brandolt.NotImplementedAbstract):
        BareMaster(None, None).checkWrongDevice(0, 1, 2)


# ---- a port that is an integer through __index__ alone ------------------------

class WireMaster(FrameworkMaster):
    """A family that computes with the port it is handed, as a master whose
    wire counts ports from 1 does (``port + 1``): anything but a number
    fails there raw."""

    def _call(self, name, *args):
        if args:
            args[0] + 1
        return super()._call(name, *args)

    def getPortMode(self, port, noLock=False):
        port + 1
        return super().getPortMode(port, noLock)


PAGE = bytes([0x00, 0x49, 0x0A, 0x01, 0x11, 0x50, 0x08, 0x01, 0x38, 0x12, 0x34, 0x56,
              0x00, 0x00, 0x00, 0x00])


@pytest.mark.parametrize("call", [
    lambda m, p: m.readPage1(p),
    lambda m, p: m.checkWrongDevice(p, 0x0138, 0x123456),
    lambda m, p: m.getCachedDioMode(p),
    lambda m, p: m.getCachedPortMode(p),
    lambda m, p: m.getCachedInspectionLevel(p),
    lambda m, p: m.hasIolink(p),
    lambda m, p: m.getPortModes(p),
    lambda m, p: m.setPortModes(p, Mode.OPERATE),
], ids=["readPage1", "checkWrongDevice", "getCachedDioMode", "getCachedPortMode",
        "getCachedInspectionLevel", "hasIolink", "getPortModes", "setPortModes"])
def test_the_family_is_handed_the_port_as_an_int(stats, call):
    """The framework converts a port where its operation takes it: the
    family's operations behind it get the exact int, and the answer is the
    one for that int."""
    def master():
        m = WireMaster(ports=4, pages={2: PAGE}, portModes={2: Mode.OPERATE},
                       portConfigs={2: (Mode.OPERATE, DioMode.INPUT, (0x0138, 0x123456))})
        m._connected = True
        return m
    given, plain = master(), master()
    assert call(given, IndexOnly(2)) == call(plain, 2)
    handed = [c[1] for c in given.calls if len(c) > 1]
    assert handed and all(type(p) is int and p == 2 for p in handed)
    assert given.calls == plain.calls
