"""Identification of a simulated device: the values of the identification
indexes under their names, read through the device's own ISDU read or
through the front end, failures reported per value; and the pattern match
over them."""

import re

import pytest

from fakes.device_driver import make_sim
from fakes.frontend import FakeSimIodd
from fakes.iodd_model import STRING_INDEX
from fakes.logger import RecordingLogger
from velmora.base import Brandolt
from velmora.base import _Pellune as P

NAMES = ["vendorName", "vendorText", "productName", "productId", "productText",
         "serialNumber", "hardwareRevision", "firmwareRevision", "applicationSpecificTag"]
FRONT = {16: "Velmora", 17: "ulvatri", 18: "Distance Sensor DS-7", 19: "DS7", 20: "",
         21: "0042", 22: "A", 23: "1.0", 24: ""}


def device(base, simDevice, **kw):
    """A device without IODD file (its memory holds identification texts);
    simDevice: what the front end says of it."""
    iodd = FakeSimIodd(logger=RecordingLogger(10), readValues=FRONT, **kw)
    iodd._isSimDevice = simDevice
    return P.SimCore(None, None, iodd, base)


def test_the_own_read_serves_a_device_that_is_no_simulator_device(base):
    core = device(base, False)
    core.data[18] = b"Distance\x00\x00"
    info = core.getDeviceInfo()
    assert list(info) == NAMES
    assert info["vendorName"] == b"Velmora" and info["productName"] == b"Distance\x00\x00"
    assert core.iodd.calls.of("_readEx") == []
    assert [line for line in core.iodd._logger.lines() if "reading index" in line] == [
        "R/W: reading index %d" % i for i in range(16, 25)]


def test_a_simulator_device_is_read_by_the_front_end(base):
    core = device(base, True)
    assert core.getDeviceInfo() == dict(zip(NAMES, FRONT.values()))
    given = {16: "Other"}
    assert core.getDeviceInfo(range(16, 18), given) == {"vendorName": "Other", "vendorText": None}
    assert core.iodd.calls.of("_readEx")[-1] == ("_readEx", 17, 0, given)
    assert "R/W: reading index 16" not in core.iodd._logger.lines()


def test_a_failing_probe_falls_back_to_the_front_end(base):
    core = device(base, False)
    del core.iodd.model.variables[16]                   # the own read refuses index 16
    info = core.getDeviceInfo()
    assert list(info) == NAMES[1:] and info["productId"] == "DS7"
    core.readDefaultIfEmpty = core.readZeroIfEmpty = False
    core.iodd.model.variables[16] = dict(core.iodd.model.variables[17], index=16)
    del core.data[16]                                   # the own read gives nothing
    assert core.getDeviceInfo(16) == {"vendorName": "Velmora"}


def test_one_failing_value_is_reported_and_the_others_stay(base):
    error = Brandolt.DriverException("read failed")
    core = device(base, True, readErrors={19: error})
    info = core.getDeviceInfo([18, 19, STRING_INDEX, 99])
    assert info == {"productName": "Distance Sensor DS-7", "productId": None, "Location": None}
    assert core.iodd._errorHandler.getErrorList() == ["read failed"]


@pytest.mark.parametrize("indexes", [range(16, 25), [20, 24], [99], []])
def test_nothing_true_is_no_identification(base, indexes):
    core = device(base, True)
    core.iodd.readValues = dict.fromkeys(FRONT, "")
    assert core.getDeviceInfo(indexes) is None


@pytest.mark.parametrize("text, values, matched", [
    ("distance sensor ds-7", FRONT, True),
    ("Distance", FRONT, False),                          # the whole value only
    (r"DS\d", FRONT, True),
    ("dist.*", {18: None, 19: b"Dist 9\x00\x00\x00"}, True),  # None skipped, bytes decoded
    ("v\u00e9lo", {16: "V\u00e9lo".encode()}, True),
    ("x", {16: ""}, False),
    (".*", {}, False),
])
def test_match_identifier(base, text, values, matched):
    core = device(base, True)
    core.iodd.readValues = values
    assert core.matchIdentifier(text) is matched


def test_an_invalid_pattern_is_an_error(base):
    with pytest.raises(re.error):
        device(base, True).matchIdentifier("(")


def test_the_master_asks_the_devices_at_its_ports(master):
    sim = make_sim(master, 2, readValues=FRONT)
    master.connect({"activatePorts": "off"}, check=True)
    try:
        assert master.getDeviceInfo(2, [18]) == {"productName": "Distance Sensor DS-7"}
        assert master.getDeviceInfo([1, 2], [16]) == [{}, {"vendorName": "Velmora"}]
        assert sim.matchIdentifier("ds7", [19]) is True
    finally:
        master.disconnect()
