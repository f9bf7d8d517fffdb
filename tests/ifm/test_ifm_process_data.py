"""Process data, digital I/O, multi-port reads and the streaming hooks of the
ifm master over the fake IoT-core master."""

import array
import json

import pytest

from fakes.statistics import record
from peers.ifm_iotcore import IfmIotCoreMaster
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import IoddMasterDriver, MultiDataFunc as F

Mode = IoddMasterDriver.Mode
Caps = IoddMasterDriver.MultiDataCapabilities


def dev(n):
    return "/iolinkmaster/port[%d]/iolinkdevice/" % n


def port(n):
    return "/iolinkmaster/port[%d]/" % n


def requests(fake):
    return [json.loads(call[1]) for call in fake.calls]


def writes(fake):
    return [(r["adr"][:-len("/setdata")], r["data"]["newvalue"]) for r in requests(fake)
            if r["adr"].endswith("/setdata")]


@pytest.fixture
def pd(master, fake):
    """The master with distinct input process data a port."""
    for n, text in enumerate(["0A1B", "2C", "", "FF00FF"], 1):
        fake.values[dev(n) + "pdin"] = text
    fake.calls.clear()
    return master


# ---------------------------------------------------------------------------
# Result shapes.
# ---------------------------------------------------------------------------
ALL = [bytearray(b"\x0a\x1b"), bytearray(b"\x2c"), bytearray(), bytearray(b"\xff\x00\xff")]


@pytest.mark.parametrize("ports, expected", [
    (1, ALL[1]),
    (-1, ALL[3]),
    ([1], [ALL[1]]),
    ((0, 3), [ALL[0], ALL[3]]),
    (range(2), ALL[:2]),
    (array.array("i", [3, 0]), [ALL[3], ALL[0]]),
    (None, ALL),
])
def test_result_shape(pd, ports, expected):
    got = pd.readProcessData(ports, None)
    assert got == expected
    for entry in (got if isinstance(got, list) else [got]):
        assert type(entry) is bytearray


def test_numpy_port_collection(pd):
    np = pytest.importorskip("numpy")
    assert pd.readProcessData(np.array([2, 1]), None) == [ALL[2], ALL[1]]


def test_the_request_and_its_statistics(pd, fake, stats):
    pd.readProcessData(0, record(), noLock=True)
    address, request, stat, auth, no_lock, timeout = fake.calls[-1]
    assert json.loads(request)["adr"] == dev(1) + "pdin/getdata"
    assert stat is pd._getStat(0) and no_lock is True


def test_an_inactive_port_costs_no_request(pd, fake):
    pd._portModes[1] = Mode.INACTIVE
    assert pd.readProcessData([0, 1], None) == [ALL[0], bytearray()]
    assert pd.writeProcessData([0, 1], b"\x01", None) == [0, 503]
    assert [r["adr"] for r in requests(fake)] == [dev(1) + "pdin/getdata",
                                                  dev(1) + "pdout/setdata"]


def test_a_failing_port_of_several_reads_as_none(pd, fake):
    fake.on(dev(2) + "pdin/getdata", {"code": 503})
    assert pd.readProcessData([0, 1, 2], None) == [ALL[0], None, ALL[2]]
    with pytest.raises(Brandolt.RequestException):
        pd.readProcessData(1, None)
    fake.on(dev(2) + "pdin/getdata", {"code": 200, "data": {"value": "xyz"}})
    with pytest.raises(ValueError):
        pd.readProcessData([0, 1], None)


# ---------------------------------------------------------------------------
# Writing.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("ports, data, expected, result", [
    (None, [b"\x01", b"\x02"], [(1, "01"), (2, "02")], [0, 0]),
    ([0, 1, 2], [b"\x01", b"\x02"], [(1, "01"), (2, "02"), (3, "02")], [0, 0, 0]),
    ([0, 1], b"\xab\x0c", [(1, "ab0c"), (2, "ab0c")], [0, 0]),
    (3, bytearray(b"\x00\xff"), [(4, "00ff")], 0),
    ((1,), (b"",), [(2, "")], [0]),
])
def test_write_process_data(pd, fake, ports, data, expected, result):
    assert pd.writeProcessData(ports, data, None) == result
    assert writes(fake) == [(dev(n) + "pdout", text) for n, text in expected]
    assert pd.getWriteProcessData(expected[0][0] - 1, None) == bytearray.fromhex(expected[0][1])


def test_transfer_returns_the_input_before_the_write(pd, fake):
    fake.on(dev(1) + "pdout/setdata",
            lambda req: fake.values.update({dev(1) + "pdin": "EE"}) or [{"code": 200}])
    assert pd.transferProcessData(0, b"\x05", None) == ALL[0]
    assert pd.readProcessData(0, None) == bytearray(b"\xee")


def test_a_failing_read_leaves_the_outputs_unwritten(pd, fake):
    fake.on(dev(1) + "pdin/getdata", {"code": 503})
    with pytest.raises(Brandolt.RequestException):
        pd.transferProcessData(0, b"\x05", None)
    assert writes(fake) == []


# ---------------------------------------------------------------------------
# Digital and SIO lines.
# ---------------------------------------------------------------------------
def test_digital_output_and_input(master, fake):
    assert master.writeDigitalOutput([0, 1], [1, 0], None) is None
    assert writes(fake)[-2:] == [(port(1) + "pin2out", 1), (port(2) + "pin2out", 0)]
    fake.values[port(3) + "pin2in"] = 1
    assert master.readDigitalInput([0, 2], None) == [0, 1]
    assert master.getWriteDigitalOutput(0, None) == 1


@pytest.mark.parametrize("value", [1, True, [1]])
def test_sio_output_is_one_octet(master, fake, value):
    master.writeSioOutput(2, value, None)
    assert writes(fake)[-1] == (dev(3) + "pdout", "01")
    assert master.getWriteSioOutput(2, None) == 1


def test_sio_output_out_of_range_sends_nothing(master, fake):
    fake.calls.clear()
    with pytest.raises(ValueError):
        master.writeSioOutput(0, 256, None)
    assert fake.calls == []


def test_sio_input_is_the_first_octet(pd):
    assert pd.readSioInput(3, None) == 0xFF
    assert pd.readSioInput([0, 1], None) == [0x0A, 0x2C]


def test_sio_input_of_empty_process_data(pd):
    assert pd.readSioInput([0, 2], None) == [0x0A, None]
    with pytest.raises(Brandolt.DriverException, match="port 2: no process data"):
        pd.readSioInput(2, None)


# ---------------------------------------------------------------------------
# Multi-port reads.
# ---------------------------------------------------------------------------
class Device:
    """The front end's object of a device in a DEVICE entry."""

    def __init__(self, p):
        self.port = ("master", p)
        self.seen = []

    def _readProcessData(self, data=None):
        self.seen.append(data)
        return ("decoded", self.port[1], bytes(data))


def test_capabilities():
    assert K.IfmMasterDriver.multiDataCapabilities() == (
        Caps.READ_PROCESSDATA, Caps.READ_DIGITAL_INPUT, Caps.MULTI_PORT)


@pytest.mark.parametrize("func, ports, expected", [
    (F.READ_PROCESS_DATA, [0, 2], [dev(1) + "pdin", dev(3) + "pdin"]),
    (F.READ_PROCESS_DATA | F.RAW, [0, 2], [dev(1) + "pdin", dev(3) + "pdin"]),
    (F.READ_DIGITAL_INPUT, 1, [port(2) + "pin2in"]),
    (F.WRITE_PROCESS_DATA, [], []),
])
def test_prepare(master, func, ports, expected):
    glob = object()
    assert master.prepareMultiData(func, glob, ports) == (expected, glob)


@pytest.mark.parametrize("func", [F.WRITE_PROCESS_DATA, F.WRITE_DIGITAL_OUTPUT, F.READ])
def test_prepare_refuses_other_kinds(master, fake, func):
    with pytest.raises(Brandolt.DriverException,
                       match="^Function not supported for multi data by this master$"):
        master.prepareMultiData(func, None, [0])


def collection(master, *entries):
    coll = []
    for func, *args in entries:
        prepared, _ = master.prepareMultiData(func, None, *args)
        coll.append([func, prepared] + list(args))
    return coll


@pytest.mark.parametrize("slash_keys", [True, False])
def test_three_devices_in_one_request(make_master, slash_keys):
    fake = IfmIotCoreMaster(slash_keys=slash_keys)
    m = make_master(fake)
    for n, text in enumerate(["01", "0203", "04"], 1):
        fake.values[dev(n) + "pdin"] = text
    fake.values[port(2) + "pin2in"] = 1
    devices = [Device(p) for p in range(3)]
    coll = collection(m, *[(F.READ_PROCESS_DATA | F.DEVICE, d) for d in devices],
                      (F.READ_DIGITAL_INPUT, [0, 1]))
    fake.calls.clear()
    result = m.readMultiData(coll, None)
    assert [r["adr"] for r in requests(fake)] == ["/getdatamulti"]
    assert [d.seen for d in devices] == [[bytearray(b"\x01")], [bytearray(b"\x02\x03")],
                                         [bytearray(b"\x04")]]
    assert result == {"processData": [("decoded", 0, b"\x01"), ("decoded", 1, b"\x02\x03"),
                                      ("decoded", 2, b"\x04")],
                      "digitalInput": [0, 1]}


def test_single_values_and_raw_entries(master, fake):
    d = Device(1)
    coll = collection(master, (F.READ_PROCESS_DATA | F.DEVICE | F.RAW, d),
                      (F.READ_DIGITAL_INPUT, 3))
    assert master.readMultiData(coll, None) == {"processData": bytearray(b"\x0a\x1b"),
                                                "digitalInput": 0}
    assert d.seen == []


def test_an_empty_collection(master, fake):
    fake.calls.clear()
    assert master.readMultiData([], None) == {}
    assert requests(fake)[-1]["data"] == {"datatosend": []}


def test_an_unprepared_kind_is_not_read(master):
    with pytest.raises(Brandolt.NotImplementedYet):
        master.readMultiData([[F.WRITE_PROCESS_DATA, [dev(1) + "pdin"]]], None)


def test_a_failing_item_fails_the_collection(master, fake):
    coll = collection(master, (F.READ_PROCESS_DATA, [0]))
    coll[0][1] = [dev(9) + "pdin"]
    with pytest.raises(Brandolt.DriverException, match="Failed to read"):
        master.readMultiData(coll, None)


# ---------------------------------------------------------------------------
# Streaming hooks.
# ---------------------------------------------------------------------------
class IpStandIn(K.IfmIpMasterDriver):
    """An ifm IP master as far as its class goes (its own constructor is not
    built yet)."""

    @staticmethod
    def driverName():
        return "IFM-IP"

    def __init__(self, base):
        K.IfmMasterDriver.__init__(self, base, "192.168.0.12", {}, False, 0)


@pytest.mark.parametrize("windows", [False, True])
@pytest.mark.parametrize("ip, timers, smob, spec", [
    (False, (), False, (1, 2147483647, 2147483647, 1)),
    (True, (1, 2), True, (1, 50, 2147483647, 10)),
    (True, (), True, (1, 500, 2147483647, 10)),
    (True, (), False, (1, 2147483647, 2147483647, 10)),
])
def test_streaming_spec(make_master, monkeypatch, windows, ip, timers, smob, spec):
    import platform
    monkeypatch.setattr(platform, "system", lambda: "Windows" if windows else "Linux")
    m = make_master(detect=False)
    if ip:
        m = IpStandIn(m.baseDrv)
    m.baseDrv._timersEnabled = timers
    m.baseDrv._smobEnabled = smob
    expected = spec[:3] + (50,) if windows else spec
    assert m.getStreamingSpec() == expected


def test_streaming_on_the_usb_type_master_is_timed(master):
    assert master.streamProcessDataStartCmd(0, 100) == (-1, 100)
    with pytest.raises(Brandolt.NotImplementedYet):
        master.parseStreamProcessDataCmd(b"", False)
    with pytest.raises(Brandolt.NotImplementedYet):
        master.streamProcessDataStopCmd()


def test_master_side_streaming_is_not_started(master, monkeypatch):
    monkeypatch.setattr(type(master), "getStreamingSpec", lambda self: (1, 10, 1000, 1))
    with pytest.raises(Brandolt.NotImplementedYet, match="ifm USB: HW streaming not implemented"):
        master.streamProcessDataStartCmd(0, 100, timedSampling=False)
