"""The device driver core (Korvane) and the common device driver
(CommonDrv): construction, the page-1 step of connecting with its time-out
scaling, the forwarding of port services to the master, the process-data
checks and the IO-Link state of the port."""

import inspect
import re

import pytest

from fakes.base_driver import SimBase, TmgBase
from fakes.device_driver import vendor_device
from fakes.frontend import FakeIodd
from fakes.master_driver import FakeMasterDriver
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

Mode = K.IoddMasterDriver.Mode
PORT = 2


def page(cycle=0x49, pdIn=0x50, pdOut=0x08, mseq=0x01):
    """A page 1 of a device: the master cycle (default 10 ms), the length
    octets (default 16 bits in, 8 bits out) and the M-sequence capability
    (default: ISDU)."""
    return bytes([0x00, cycle, 0x0A, mseq, 0x11, pdIn, pdOut, 0x01, 0x38, 0x12, 0x34, 0x56,
                  0x00, 0x00, 0x00, 0x00])


@pytest.fixture
def master():
    return FakeMasterDriver(baseType=TmgBase, page=page())


@pytest.fixture
def iodd():
    return FakeIodd(port=PORT)


@pytest.fixture
def drv(stats, master, iodd):
    """A CommonDrv of a vendor on PORT of the fake master, not connected."""
    return vendor_device()(master, PORT, iodd)


@pytest.fixture
def lone(stats):
    """A device driver without a master, as the simulator keeps unplugged
    devices: it names its base driver itself."""
    return vendor_device(baseType=SimBase)(None, 0, FakeIodd(), SimBase())


@pytest.fixture
def connected(drv):
    """The driver as a vendor's connect leaves it: page 1 read, connected."""
    drv._connectReadPage1()
    drv._connected = True
    drv.master.calls.clear()
    return drv


# ---------------------------------------------------------------------------
# Construction.
# ---------------------------------------------------------------------------
def test_a_fresh_driver(drv, master, iodd, stats):
    assert list(vars(drv))[:16] == [
        "baseDrv", "master", "port", "iodd", "_connectediodd", "_connected", "_isduSupport",
        "_masterCycleTimeSec", "vendorId", "deviceId", "pdInByteLength", "pdOutByteLength",
        "varPdStatus", "_devIdent", "_page1", "stat"]
    assert (drv.baseDrv, drv.master, drv.port, drv.iodd) == (master.baseDrv, master, PORT, iodd)
    assert (drv.vendorId, drv.deviceId, drv._connected) == (0, 0, False)
    assert (drv.pdInByteLength, drv.pdOutByteLength, drv._connectediodd, drv.varPdStatus) == \
        (None,) * 4
    assert (drv.getCachedPage1(), drv.getCachedDevIdent(), drv.hasIsduSupport()) == (None,) * 3
    assert drv.stat is stats.getDevStatistics(drv)
    assert master.calls == []


def test_a_given_base_driver_is_kept(stats, master):
    base = TmgBase()
    drv = vendor_device()(master, 0, FakeIodd(), base)
    assert drv.baseDrv is base and drv.master is master


def test_without_global_statistics_construction_fails_after_the_attributes(master, iodd,
                                                                          monkeypatch):
    # as before the vendor module, which makes them, is imported
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", None)
    Driver = vendor_device()
    drv = Driver.__new__(Driver)
    with pytest.raises(Brandolt.DriverException, match="^IoddBaseDriver.globalStat is not set"):
        K.Korvane.__init__(drv, master, PORT, iodd)
    assert drv._page1 is None and drv.master is master


# ---------------------------------------------------------------------------
# The page-1 step of connecting.
# ---------------------------------------------------------------------------
def test_a_10_ms_cycle_raises_the_link_time_out_to_2_32_s(drv, master, iodd):
    drv._connectReadPage1()
    assert master.calls.of("readPage1") == [("readPage1", PORT, iodd, False, False)]
    assert master.timeout == 2.32 and drv.timeouts == [2.32]
    assert drv._masterCycleTimeSec == 0.01
    page1 = K.Korvane.parseDirectParameterPage(page())[0]
    assert drv.getCachedPage1() == page1
    assert (drv.vendorId, drv.deviceId) == (0x0138, 0x123456)
    assert (drv.pdInByteLength, drv.pdOutByteLength, drv.hasIsduSupport()) == (2, 1, True)


@pytest.mark.parametrize("values, seconds, timeout", [
    ((), 0.001, 0.232),                        # read from the master: 1 ms
    (({"Vendor ID": 7, "Device ID": 9, "Frame Capability": {"IsduSupport": False}},
      2, 1, 5.0), 0.005, 1.16),                # given by the driver
])
def test_the_time_out_is_232_master_cycles(drv, master, values, seconds, timeout):
    master.page = page(cycle=0x0A)
    drv._connectReadPage1(*values)
    assert drv._masterCycleTimeSec == seconds and drv.timeouts == [timeout]
    assert len(master.calls.of("readPage1")) == (0 if values else 1)
    if values:
        assert (drv.vendorId, drv.deviceId, drv.pdInByteLength, drv.pdOutByteLength) == \
            (7, 9, 2, 1)
        assert drv.getCachedPage1() is values[0] and drv.hasIsduSupport() is False


@pytest.mark.parametrize("cycle", [0x00, 0xC0], ids=["no cycle time", "invalid time base"])
def test_without_a_valid_cycle_time_the_time_out_is_left_alone(drv, master, cycle):
    drv._connectReadPage1()
    master.page = page(cycle=cycle, pdIn=0x83)
    drv._connectReadPage1()
    assert drv.timeouts == [2.32] and drv._masterCycleTimeSec == 0.01
    assert drv.pdInByteLength == 4   # the rest of the page is taken


@pytest.mark.parametrize("cycleMs", [-1, 0])
def test_given_values_without_a_positive_cycle_time_leave_the_time_out_alone(drv, cycleMs):
    page1 = K.Korvane.parseDirectParameterPage(page())[0]
    drv._connectReadPage1(page1, 2, 1, cycleMs)
    assert drv.timeouts == [] and drv._masterCycleTimeSec is None
    assert drv.getCachedPage1() is page1


def stored(drv):
    return (drv.getCachedPage1(), drv.pdInByteLength, drv.pdOutByteLength, drv.vendorId,
            drv.deviceId, drv.hasIsduSupport(), drv._masterCycleTimeSec, list(drv.timeouts))


@pytest.mark.parametrize("setup, values, error, text", [
    (dict(page=None), (), Brandolt.DriverException, "^Device not found: "),
    ({}, (None, None, None, None), Brandolt.DriverException, "^Device not found: "),
    (dict(pageError=OSError("timed out")), (), Brandolt.DriverException,
     "^Device not found: timed out$"),
    ({}, ({}, 2, 1), ValueError, r"not enough values to unpack \(expected 4, got 3\)"),
    ({}, ({}, 2, 1, 5.0, 0), ValueError, r"too many values to unpack \(expected 4\)"),
    ({}, ({"Vendor ID": 1, "Device ID": 2}, 2, 1, 5.0), KeyError, "Frame Capability"),
], ids=["read answers nothing", "no page given", "read fails", "three values",
        "five values", "page without capability"])
@pytest.mark.parametrize("before", ["fresh", "after a good read"])
def test_a_failed_page_1_step_stores_nothing(drv, master, setup, values, error, text, before):
    if before != "fresh":
        drv._connectReadPage1()
    was = stored(drv)
    for name, value in setup.items():
        setattr(master, name, value)
    with pytest.raises(error, match=text):
        drv._connectReadPage1(*values)
    assert stored(drv) == was


# ---------------------------------------------------------------------------
# Forwarding to the master.
# ---------------------------------------------------------------------------
PINS = [
    # (operation, its arguments, master call after the port, result)
    ("readDigitalInput", (), (), "answer"),
    ("getWriteDigitalOutput", (), (), "answer"),
    ("readSioInput", (), (), "answer"),
    ("getWriteSioOutput", (), (), "answer"),
    ("writeDigitalOutput", (1,), (1,), None),
    ("writeSioOutput", (True,), (True,), None),
]


@pytest.mark.parametrize("op, args, sent, result", PINS, ids=[p[0] for p in PINS])
def test_pin_operations(drv, master, op, args, sent, result):
    master.answers[op] = "answer"
    with pytest.raises(Brandolt.NotConnectedException, match="^not connected$"):
        getattr(drv, op)(*args)
    assert master.calls == []
    drv._connected = True
    assert getattr(drv, op)(*args) == result
    assert master.calls == [(op, PORT, *sent, drv.stat)]


@pytest.mark.parametrize("op, args", [(p[0], p[1]) for p in PINS], ids=[p[0] for p in PINS])
def test_pin_operations_without_a_master(lone, op, args):
    with pytest.raises(Brandolt.NotConnectedException, match="^not connected$"):
        getattr(lone, op)(*args)
    lone._connected = True
    with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
        getattr(lone, op)(*args)


def CB(*args):
    pass


FORWARDERS = [
    # (operation, its arguments, master call, result: the master's answer?)
    ("isStreamingActive", (), ("isStreamingActive", PORT), True),
    ("isValid", (), ("isValid",), True),
    ("streamProcessDataGetNumErrors", (), ("streamProcessDataGetNumErrors",), True),
    ("getStreamTable", (), ("getStreamTable",), True),
    ("streamProcessDataStop", (), ("streamProcessDataStop", PORT, 0, 0), True),
    ("streamProcessDataStop", (5, 2.5), ("streamProcessDataStop", PORT, 5, 2.5), True),
    ("streamProcessDataEstimatedTime", (), ("streamProcessDataEstimatedTime", PORT, 0, 0), True),
    ("readEvent", (), ("readEvent", PORT), True),
    ("getStatusEventAvailable", (), ("getStatusEventAvailable", PORT), True),
    ("getStatusPdInvalid", (), ("getStatusPdInvalid", PORT), True),
    ("getEventCollectionSize", (), ("getEventCollectionSize", PORT), True),
    ("setEventCollectionSize", (20,), ("setEventCollectionSize", PORT, 20), True),
    ("getEventCollection", (), ("getEventCollection", PORT), True),
    ("clearEventCollection", (), ("clearEventCollection", PORT), False),
    ("getEventCallback", (), ("getEventCallback", PORT), True),
    ("setEventCallback", (), ("setEventCallback", PORT, None, None), False),
    ("setEventCallback", (CB, "iodd"), ("setEventCallback", PORT, CB, "iodd"), False),
]


@pytest.mark.parametrize("op, args, call, answered", FORWARDERS,
                         ids=[f[0] + str(len(f[1])) for f in FORWARDERS])
def test_port_services_are_forwarded_without_a_connected_test(drv, master, op, args, call,
                                                              answered):
    master.answers[call[0]] = "answer"
    assert getattr(drv, op)(*args) == ("answer" if answered else None)
    assert master.calls == [call]


@pytest.mark.parametrize("op, args", [(f[0], f[1]) for f in FORWARDERS] +
                         [("getDeviceInfo", ()), ("streamProcessDataStart", ())],
                         ids=[f[0] + str(len(f[1])) for f in FORWARDERS] +
                         ["getDeviceInfo", "streamProcessDataStart"])
def test_port_services_without_a_master(lone, op, args):
    with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
        getattr(lone, op)(*args)


@pytest.mark.parametrize("op, args, error, text", [
    ("setEventCollectionSize", ("x",), ValueError, "event collection size 'x'"),
    ("setEventCollectionSize", (-1,), ValueError, "event collection size -1"),
    ("streamProcessDataStop", ("x",), TypeError, "maxNumber 'x'"),
    ("streamProcessDataStop", (0, float("nan")), ValueError, "maxDurationSecs nan"),
    ("streamProcessDataEstimatedTime", (None,), TypeError, "maxNumber None"),
    ("setEventCallback", (5,), TypeError, "Not a callable"),
], ids=["size text", "size -1", "stop count", "stop seconds", "estimate count", "call-back"])
def test_a_port_service_names_a_wrong_argument_before_it_looks_for_the_master(lone, op, args,
                                                                             error, text):
    # converted where it enters, as the master's operation converts it
    with pytest.raises(error, match="^" + re.escape(text)):
        getattr(lone, op)(*args)


def _stream_callback(values):
    pass


def test_streaming_start_forwards_every_argument(drv, master):
    drv._connected = True
    assert drv.streamProcessDataStart() is None
    drv.streamProcessDataStart("f.tsv", 20, True, "dev", "%H", True, "plot", _stream_callback,
                               True, False, 3, figsize=(4, 3))
    assert master.calls == [
        ("streamProcessDataStart", PORT, None, 100, None, None, "", False, None, None, False,
         None, None),
        ("streamProcessDataStart", PORT, "f.tsv", 20, True, "dev", "%H", True, "plot",
         _stream_callback, True, False, 3, {"figsize": (4, 3)}),
    ]
    assert "plotFigKwArgs" in str(inspect.signature(K.Korvane.streamProcessDataStart))


def test_a_device_driver_not_connected_starts_no_stream(drv, master):
    # never connected, as after a disconnect: its reads refuse, so does a stream
    with pytest.raises(Brandolt.NotConnectedException):
        drv.readProcessData()
    with pytest.raises(Brandolt.NotConnectedException):
        drv.streamProcessDataStart(sampleTimeMs=10)
    assert master.calls == []


WRONG_FORWARDED = [
    # (operation, keyword arguments, error, the name its text gives)
    ("writeProcessData", {"pdOut": None}, TypeError, "pdOut"),
    ("writeProcessData", {"pdOut": "ab"}, TypeError, "pdOut"),
    ("transferProcessData", {"pdOut": [b"\x01", 3.5]}, TypeError, "pdOut"),
    ("streamProcessDataStart", {"sampleTimeMs": "fast"}, TypeError, "sampleTimeMs"),
    ("streamProcessDataStart", {"format": 5}, TypeError, "format"),
    ("streamProcessDataStart", {"callback": 5}, TypeError, "callback"),
    ("streamProcessDataStart", {"maxPlotRows": -1}, ValueError, "maxPlotRows"),
]


@pytest.mark.parametrize("op, kwargs, error, name", WRONG_FORWARDED,
                         ids=["%s(%s)" % (w[0], w[3]) for w in WRONG_FORWARDED])
def test_a_forwarder_reports_a_wrong_argument_whether_connected_or_not(drv, master, op, kwargs,
                                                                        error, name):
    # the argument is converted as the master's operation converts it, before
    # the connected check: a driver not connected names it too
    with pytest.raises(error, match=name):
        getattr(drv, op)(**kwargs)
    drv._connectReadPage1()
    drv._connected = True
    master.calls.clear()
    with pytest.raises(error, match=name):
        getattr(drv, op)(**kwargs)
    assert master.calls == []


def test_a_forwarder_hands_the_master_octets_of_its_own(connected, master):
    given = bytearray(b"\x01\x02")
    connected.writeProcessData(given)
    connected.writeProcessData(memoryview(b"\x03"))
    connected.writeProcessData([b"\x04", 5])
    (_, _, first, _), (_, _, second, _), (_, _, third, _) = [
        call for call in master.calls if call[0] == "writeProcessData"]
    # a bytearray stays one (the simulator keeps what the writer gave), but a
    # copy: what the caller does to theirs afterwards reaches no master
    assert type(first) is bytearray and first == given and first is not given
    assert type(second) is bytes and second == b"\x03"
    assert third == [b"\x04", 5]


def test_device_info_asks_for_the_identification_indexes(drv, master, iodd):
    master.answers["getDeviceInfo"] = {"Vendor Name": "ACME"}
    assert drv.getDeviceInfo() == {"Vendor Name": "ACME"}
    drv.getDeviceInfo([16], data=b"ignored")
    (_, port, first, logger), (_, _, second, _) = master.calls
    assert (port, list(first), logger, second) == (PORT, list(range(16, 25)), iodd._logger, [16])


@pytest.mark.parametrize("indexes, asked", [
    (lambda np: np.arange(16, 19), [16, 17, 18]),
    (lambda np: np.array([20], dtype=np.uint16), [20]),
    (lambda np: np.int64(21), [21]),
    (lambda np: (i for i in (16, 24)), [16, 24]),
], ids=["arange", "array of one", "numpy integer", "generator"])
def test_identification_indexes_of_any_iterable_kind(drv, master, indexes, asked):
    """One index or any iterable of them (a numpy array among them) reaches
    the master as a list of plain ints."""
    np = pytest.importorskip("numpy")
    drv.getDeviceInfo(indexes(np))
    (_, _, got, _), = master.calls
    assert got == asked and all(type(i) is int for i in got)


def test_master_info(drv, master, lone):
    master.info = {"name": "M1"}
    assert drv.getMasterInfo() == {"name": "M1"}
    assert lone.getMasterInfo() is None
    lone._connected = True
    assert lone.getMasterInfo() is None


def test_faults_of_the_master_pass_unchanged(drv, master):
    fault = Brandolt.QuenlixException("Process data streaming not started. Please start first.")
    master.errors["streamProcessDataStop"] = fault
    with pytest.raises(Brandolt.QuenlixException) as caught:
        drv.streamProcessDataStop()
    assert caught.value is fault


# ---------------------------------------------------------------------------
# Driver family and abstract operations.
# ---------------------------------------------------------------------------
def test_driver_name_is_the_base_drivers():
    Driver = vendor_device(baseType=TmgBase)
    assert Driver.driverName() == TmgBase.driverName() == "TMG-IP"
    with pytest.raises(Brandolt.NotImplementedAbstract):
        K.Korvane.driverName()


ABSTRACT = [
    ("connected", ()), ("hasIolink", ()), ("disconnect", ()), ("connect", (None, None)),
    ("read", (0x10,)), ("write", (0x10, 0, b"x")), ("readProcessData", ()),
    ("writeProcessData", (b"x",)), ("transferProcessData", (b"x",)),
    ("getWriteProcessData", ()), ("setWriteProcessDataValid", (True,)),
    ("_updateTimeout", (1.0,)), ("getBaseDriverType", ()), ("getMasterDriverType", ()),
]


@pytest.mark.parametrize("op, args", ABSTRACT, ids=[a[0] for a in ABSTRACT])
def test_abstract_operations(stats, master, op, args):
    class Bare(K.Korvane):
        getBaseDriverType = staticmethod(lambda: TmgBase)

    drv = Bare(master, PORT, FakeIodd())
    target = K.Korvane if op == "getBaseDriverType" else drv
    with pytest.raises(Brandolt.NotImplementedAbstract, match="^Abstract not implemented$"):
        getattr(target, op)(*args)


# ---------------------------------------------------------------------------
# CommonDrv: IO-Link state and process data.
# ---------------------------------------------------------------------------
def test_a_driver_never_connected(drv, master):
    assert drv.hasIolink() == -1
    for op, args in [("readProcessData", ()), ("writeProcessData", (b"\x01",)),
                     ("transferProcessData", (b"\x01",)), ("getWriteProcessData", ())]:
        with pytest.raises(Brandolt.NotConnectedException, match="^not connected$"):
            getattr(drv, op)(*args)
    assert master.calls == []


@pytest.mark.parametrize("mode, state", [
    (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1), (Mode.OPERATE, 2),
    (Mode.OPERATE_FALLBACK, 2), (Mode.SIO_INPUT, 0), (Mode.INACTIVE, 0), (Mode.STARTUP, 0),
])
def test_io_link_state_from_the_cached_mode(connected, master, mode, state):
    master._portModes[PORT] = mode
    assert connected.hasIolink() == state
    assert master.calls == []


def test_io_link_state_reads_a_mode_not_cached_once(connected, master):
    master.portMode = Mode.OPERATE
    assert connected.hasIolink(True) == 2
    assert master.calls == [("getPortMode", PORT, False)]


PD_OPS = [("readProcessData", ()), ("writeProcessData", (b"\x07",)),
          ("transferProcessData", (b"\x07",)), ("getWriteProcessData", ())]
IN = "Process data in is not available."
OUT = "Process data out is not available."
BOTH = "Process data in/out is not available."


@pytest.mark.parametrize("mode, pdIn, pdOut, refused", [
    (Mode.OPERATE, 0x00, 0x08, {"readProcessData": IN, "transferProcessData": BOTH}),
    (Mode.PREOPERATE, 0x50, 0x00, {"writeProcessData": OUT, "getWriteProcessData": OUT,
                                   "transferProcessData": BOTH}),
    # in SIO mode only the exchange of both directions checks the lengths
    (Mode.SIO_INPUT, 0x00, 0x00, {"transferProcessData": BOTH}),
    (Mode.SIO_INPUT, 0x50, 0x00, {"transferProcessData": BOTH}),
    (Mode.OPERATE, 0x50, 0x08, {}),
], ids=["operate without input", "preoperate without output", "sio without either",
        "sio without output", "operate with both"])
@pytest.mark.parametrize("op, args", PD_OPS, ids=[p[0] for p in PD_OPS])
def test_process_data_is_asked_only_when_it_exists(drv, master, mode, pdIn, pdOut, refused, op,
                                                   args):
    master.page = page(pdIn=pdIn, pdOut=pdOut)
    master._portModes[PORT] = mode
    drv._connectReadPage1()
    drv._connected = True
    master.calls.clear()
    master.answers[op] = b"\x2a"
    if op in refused:
        with pytest.raises(Brandolt.DriverException, match="^" + refused[op].replace(".", r"\.")):
            getattr(drv, op)(*args)
        assert master.calls == []
    else:
        assert getattr(drv, op)(*args) == b"\x2a"
        assert master.calls == [(op, PORT, *args, drv.stat)]


def test_a_vendor_refinement_of_the_io_link_state_applies(stats, master):
    class Refined(vendor_device()):
        def hasIolink(self, diag=False):
            return 0   # this vendor's port is in SIO whatever the master caches

    dev = Refined(master, PORT, FakeIodd())
    master.page = page(pdIn=0x00)
    master._portModes[PORT] = Mode.OPERATE
    dev._connectReadPage1()
    dev._connected = True
    master.answers["readProcessData"] = b""
    assert dev.readProcessData() == b""


def test_lengths_not_known_yet_count_as_no_process_data(drv, master):
    drv._connected = True    # connected without a page-1 read
    master._portModes[PORT] = Mode.OPERATE
    with pytest.raises(Brandolt.DriverException, match=r"^Process data in is not available\.$"):
        drv.readProcessData()
    with pytest.raises(Brandolt.DriverException, match=r"in/out is not available"):
        drv.transferProcessData(b"")


def test_connected_without_a_master(lone):
    lone._connected = True
    for op in ("hasIolink", "readProcessData"):
        with pytest.raises(Brandolt.MasterNotConnectedException):
            getattr(lone, op)()
