"""Multi-data collections of a simulated master: reads and writes of process
data, digital I/O and parameters in one call, by port or by device object,
grouped by port when the parameters address several ports; the answers of
refused parameter accesses, the failing write mode, and the values a write
is missing."""

import pytest

from fakes.device_driver import make_sim
from fakes.frontend import FakeSimIodd
from fakes.iodd_model import RECORD_INDEX, STRING_INDEX
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

F = K.MultiDataFunc
FAIL = K.IoddMasterDriver.MultiDataWriteMode.MDW_ERR_FAIL
RETURN = K.IoddMasterDriver.MultiDataWriteMode.MDW_ERR_RETURN
ACCESS_DENIED = 0x8023


@pytest.fixture
def md(master):
    """The master "sim", connected with its ports in IO-Link, devices at ports
    1 (process data in 01 01) and 2 (02 02)."""
    for port in (1, 2):
        make_sim(master, port).core.setReadProcessData(bytes([port, port]))
    master.connect(check=True)
    yield master
    master.disconnect(force=True)


def req(func, *args):
    return (func, None) + args


def name_of(master, port):
    return master.read(port, 18)


# -- reading -------------------------------------------------------------------------

def test_process_data_alone_and_in_a_list(md):
    assert md.readMultiData([req(F.READ_PROCESS_DATA, 1)], None) == {"processData": b"\x01\x01"}
    got = md.readMultiData([req(F.READ_PROCESS_DATA, 1), req(F.READ_PROCESS_DATA, 2)], None)
    assert got == {"processData": [b"\x01\x01", b"\x02\x02"]}


def test_parameters_of_one_port_and_of_several(md):
    one = md.readMultiData([req(F.READ, 1, 18, 0), req(F.READ, 1, RECORD_INDEX, 1)], None)
    assert one == {"variable": {18: name_of(md, 1), (RECORD_INDEX, 1): b"\x00\x64"}}
    several = md.readMultiData([req(F.READ, 1, 18, 0), req(F.READ, 2, RECORD_INDEX, 1),
                                req(F.READ_DIGITAL_INPUT, 1)], None)
    assert several == {"variable": {"port 1": {18: name_of(md, 1)},
                                    "port 2": {(RECORD_INDEX, 1): b"\x00\x64"}},
                       "digitalInput": 0}


def test_a_refused_read_is_the_answer_and_the_rest_runs(md):
    got = md.readMultiData([req(F.READ, 1, 99, 0), req(F.READ_PROCESS_DATA, 2)], None)
    error = got["variable"][99]
    assert isinstance(error, Brandolt.IOLinkException) and got["processData"] == b"\x02\x02"


def test_requests_naming_a_device_object(md):
    dev = FakeSimIodd(readValues={18: "name"})
    coll = [req(F.READ_PROCESS_DATA | F.DEVICE, dev), req(F.READ_PROCESS_DATA | F.DEVICE | F.RAW, dev),
            req(F.READ_DIGITAL_INPUT | F.DEVICE, dev), req(F.READ | F.DEVICE, dev, 18, 0),
            req(F.READ, 1, 18, 0)]
    got = md.readMultiData(coll, None)
    assert got == {"processData": [{"value": 7}, b"\x07"], "digitalInput": 1,
                   "variable": {"device": {18: "name"}, "port 1": {18: name_of(md, 1)}}}
    assert [c[0] for c in dev.calls] == ["readProcessData", "readProcessDataRaw",
                                         "readDigitalInput", "read"]


def test_a_kind_the_read_does_not_run(md):
    with pytest.raises(NotImplementedError) as e:
        md.readMultiData([req(F.READ_PROCESS_DATA, 1), req(F.WRITE, 1, 18, 0)], None)
    assert e.value.args == ()


def test_the_preparation_passes_the_global_collection_back(md):
    glob = object()
    empty, back = md.prepareMultiData(F.READ, glob, 1, 16, 0)
    assert empty == [] and back is glob and md.prepareMultiData(F.READ, glob)[0] is not empty


def test_an_unconnected_master(master):
    with pytest.raises(Brandolt.MasterNotConnectedException):
        master.readMultiData([req(F.READ_PROCESS_DATA, 1)], None)


# -- writing -------------------------------------------------------------------------

@pytest.mark.parametrize("given, stored", [
    ([b"\x0a", b"\x0b"], [b"\x0a", b"\x0b"]),
    (b"\x0c", [b"\x0c", b"\x0c"]),
])
def test_process_data_values_one_per_request_or_one_for_all(md, given, stored):
    coll = [req(F.WRITE_PROCESS_DATA, 1), req(F.WRITE_DIGITAL_OUTPUT, 3),
            req(F.WRITE_PROCESS_DATA, 2)]
    got = md.writeMultiData(coll, None, {"processData": given, "digitalOutput": [1]}, FAIL)
    assert got == {"processData": [0, 0], "digitalOutput": 0}
    assert [md.core.pdOut[1], md.core.pdOut[2]] == stored and md.core._digitalOutput[3] == 1


def test_parameter_values_by_key_and_by_text_key(md):
    coll = [req(F.WRITE, 1, STRING_INDEX, 0), req(F.WRITE, 1, RECORD_INDEX, 1)]
    values = {"variable": {"index_%d" % STRING_INDEX: b"hall", (RECORD_INDEX, 1): b"\x00\x07"}}
    got = md.writeMultiData(coll, None, values, FAIL)
    assert got == {"variable": {"index_%d" % STRING_INDEX: 0, (RECORD_INDEX, 1): 0}}
    assert md.read(1, STRING_INDEX) == b"hall" + bytes(12) and md.read(1, RECORD_INDEX, 1) == b"\x00\x07"


def test_parameter_values_of_several_ports(md):
    dev = FakeSimIodd()
    coll = [req(F.WRITE, 1, STRING_INDEX, 0), req(F.WRITE, 2, STRING_INDEX, 0),
            req(F.WRITE | F.DEVICE, dev, STRING_INDEX, 0)]
    values = {"variable": {"port 1": {STRING_INDEX: b"one"}, "port_2": {STRING_INDEX: b"two"},
                           "device": {STRING_INDEX: b"dev"}}}
    got = md.writeMultiData(coll, None, values, RETURN)
    assert got == {"variable": {"port 1": {STRING_INDEX: 0}, "port 2": {STRING_INDEX: 0},
                                "device": {STRING_INDEX: 0}}}
    assert md.read(2, STRING_INDEX)[:3] == b"two"
    assert dev.calls.of("write") == [("write", STRING_INDEX, 0, b"dev")]


def test_a_refused_write_is_the_answer_or_fails(md):
    coll = [req(F.WRITE, 1, STRING_INDEX, 0), req(F.WRITE, 2, 16, 0)]
    values = {"variable": {"port 1": {STRING_INDEX: b"x"}, "port 2": {16: b"AB"}}}
    got = md.writeMultiData(coll, None, values, RETURN)
    assert got["variable"]["port 1"] == {STRING_INDEX: 0}
    assert got["variable"]["port 2"][16].code == ACCESS_DENIED
    with pytest.raises(Brandolt.DriverException) as e:
        md.writeMultiData(coll, None, values, FAIL)
    assert str(e.value) == "Failed writing variable at port 2 16: 41 42"


def test_device_writes(md):
    dev = FakeSimIodd()
    dev.refusals[RECORD_INDEX] = Brandolt.IOLinkException("Access denied", dev)
    dev.calls.clear()
    coll = [req(F.WRITE_PROCESS_DATA | F.DEVICE, dev), req(F.WRITE_PROCESS_DATA | F.DEVICE | F.RAW, dev),
            req(F.WRITE_DIGITAL_OUTPUT | F.DEVICE, dev), req(F.WRITE | F.DEVICE, dev, RECORD_INDEX, 2)]
    values = {"processData": [{"value": 1}, b"\x02"], "digitalOutput": 1,
              "variable": {"index_%d_2" % RECORD_INDEX: b"\x03"}}
    got = md.writeMultiData(coll, None, values, RETURN)
    assert got["processData"] == [0, 0] and got["digitalOutput"] == 0
    assert got["variable"]["index_%d_2" % RECORD_INDEX].code == ACCESS_DENIED
    assert [c[:2] for c in dev.calls] == [("writeProcessData", {"value": 1}),
                                          ("writeProcessDataRaw", b"\x02"),
                                          ("writeDigitalOutput", 1), ("write", RECORD_INDEX)]
    with pytest.raises(Brandolt.DriverException) as e:
        md.writeMultiData(coll[3:], None, values, FAIL)
    assert str(e.value).startswith("Failed writing variable at device index_%d_2: " % RECORD_INDEX)


@pytest.mark.parametrize("coll, values, key", [
    ([req(F.WRITE_PROCESS_DATA, 1)], {}, "'processData'"),
    ([req(F.WRITE_PROCESS_DATA, 1)], {"processData": None}, "'processData'"),
    ([req(F.WRITE_PROCESS_DATA, 1), req(F.WRITE_PROCESS_DATA, 2)], {"processData": [b"\x01"]},
     "'processData' entry 1"),
    ([req(F.WRITE_DIGITAL_OUTPUT, 1)], {"processData": 1}, "'digitalOutput'"),
    ([req(F.WRITE, 1, STRING_INDEX, 0)], {}, "'variable'"),
    ([req(F.WRITE, 1, STRING_INDEX, 0)], {"variable": {STRING_INDEX: None}},
     "'variable' %d (nor 'index_%d') at port 1" % (STRING_INDEX, STRING_INDEX)),
    ([req(F.WRITE, 1, RECORD_INDEX, 1), req(F.WRITE, 2, RECORD_INDEX, 1)],
     {"variable": {"port 1": {(RECORD_INDEX, 1): b"\x00\x01"}}},
     "'variable' at 'port 2' (nor 'port_2')"),
])
def test_a_missing_value_is_named(md, coll, values, key):
    with pytest.raises(Brandolt.DriverException) as e:
        md.writeMultiData(coll, None, values, RETURN)
    assert str(e.value) == "Multi-data write: no value given for " + key
    assert None not in md.core.pdOut and None not in md.core._digitalOutput


def test_a_kind_the_write_does_not_run(md):
    with pytest.raises(NotImplementedError):
        md.writeMultiData([req(F.READ, 1, 16, 0)], None, {}, RETURN)
