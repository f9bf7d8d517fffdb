"""The device-level operations of the ioFly core: the identification read
through the transport's ``read`` (a failing vendor or product name ends it,
an index the device lacks passes quietly), the stream limits and hook, and
the operations an ioFly master refuses."""

import pytest

from fakes.iofly_stub import StubIoFlyMaster
from fakes.logger import RecordingLogger
from velmora.base import Brandolt

NAMES = ["vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
         "hardwareRevision", "firmwareRevision", "applicationSpecificTag"]
ANSWERS = {index: ("text %d" % index).encode() for index in range(16, 25)}


def device(changes=None):
    return StubIoFlyMaster({**ANSWERS, **(changes or {})}, connected=True)


def debug_lines(frontend):
    return [line for line in frontend._logger.lines() if line.startswith("DEBUG")]


def read_indexes(master):
    return [r[1] for r in master.reads]


def missing(code):
    return Brandolt.IOLinkException(code, None)


def test_every_identification_text(frontend):
    master = device({16: b"ri-Zid\x00\x00", 21: b"\x00S\x00N-1"})
    info = master.getDeviceInfo()
    assert list(info) == NAMES
    assert (info["vendorName"], info["serialNumber"], info["firmwareRevision"]) == \
        ("ri-Zid", "SN-1", "text 23")
    stat = master._getStat(0)
    assert master.reads == [(0, index, 0, stat, frontend) for index in range(16, 25)]
    assert [line for line in frontend._logger.lines() if line.startswith("R/W")] == \
        ["R/W: reading index %d" % index for index in range(16, 25)]
    assert debug_lines(frontend) == []


@pytest.mark.parametrize("ports, listed", [(None, False), (0, False), ([0], True)])
def test_one_port_or_a_list(ports, listed):
    info = device().getDeviceInfo(ports)
    assert isinstance(info, list) is listed
    assert (info[0] if listed else info)["productName"] == "text 18"


@pytest.mark.parametrize("failure, logged", [
    (missing(0x8011), False),                  # the device has no such index
    (missing(0x8030), True),
    (Brandolt.RequestException("Failed read or write ISDU 17, 0", 0x11), True),
    (TimeoutError("timed out"), True),
])
def test_a_failing_optional_index(frontend, failure, logged):
    master = device({17: failure})
    info = master.getDeviceInfo()
    assert info["vendorText"] is None and info["productName"] == "text 18"
    assert read_indexes(master) == list(range(16, 25))
    expected = ["DEBUG: 192.168.1.20, port 0: read device info index 17: %s" % failure]
    assert debug_lines(frontend) == (expected if logged else [])


@pytest.mark.parametrize("failure", [missing(0x8011), missing(0x8030),
                                     Brandolt.DriverException("gone")])
def test_a_failing_vendor_name_ends_the_reading(frontend, failure):
    master = device({16: failure})
    assert master.getDeviceInfo() == {}
    assert read_indexes(master) == [16]
    assert debug_lines(frontend) == [
        "DEBUG: 192.168.1.20, port 0: read device info index 16: %s" % failure]


def test_a_failing_product_name_keeps_what_came_before(frontend):
    master = device({18: missing(0x8011)})
    assert master.getDeviceInfo() == {"vendorName": "text 16", "vendorText": "text 17"}
    assert read_indexes(master) == [16, 17, 18]
    assert len(debug_lines(frontend)) == 1


def test_nothing_read_gives_an_empty_dictionary():
    master = StubIoFlyMaster({index: b"" for index in range(16, 25)}, connected=True)
    assert master.getDeviceInfo() == {}
    assert read_indexes(master) == list(range(16, 25))


def test_text_that_is_no_utf8(frontend):
    master = StubIoFlyMaster({16: b"", 17: b"\xff\xfe", **{i: b"" for i in range(18, 25)}},
                             connected=True)
    info = master.getDeviceInfo()
    # the undecodable read still counts as found: the dictionary is kept
    assert (info["vendorName"], info["vendorText"], info["serialNumber"]) == ("", None, "")
    [line] = debug_lines(frontend)
    assert line.startswith("DEBUG: 192.168.1.20, port 0: read device info index 17: ")


def test_indexes_the_device_description_lacks_are_skipped(frontend):
    del frontend.indexVars[20]
    frontend.indexVars[0x40] = {"name": "Speed"}
    master = device({0x40: b"fast"})
    info = master.getDeviceInfo(identIndexes=[16, 20, 0x40, 0x41])
    assert info == {"vendorName": "text 16", "Speed": "fast"}
    assert read_indexes(master) == [16, 0x40]


def test_a_single_index_and_a_logger_of_its_own(frontend):
    trace = RecordingLogger()
    master = device()
    assert master.getDeviceInfo(identIndexes=21, logger=trace) == {"serialNumber": "text 21"}
    assert read_indexes(master) == [21]
    assert trace.lines() == ["R/W: reading index 21"]


def test_a_port_not_operating_is_not_read(monkeypatch):
    master = device()
    monkeypatch.setattr(type(master), "getPortMode", lambda self, port, noLock=False: _Inactive())
    assert master.getDeviceInfo([0]) == [{}]
    assert master.reads == []


class _Inactive:
    @staticmethod
    def activated():
        return False


@pytest.mark.parametrize("system, spec", [("Linux", (250, 1, 1000, 10)),
                                          ("Windows", (250, 1, 1000, 50))])
def test_streaming_spec(master, monkeypatch, system, spec):
    import platform
    monkeypatch.setattr(platform, "system", lambda: system)
    assert master.getStreamingSpec() == spec


def test_streaming_spec_fits_the_stream_set_up(master):
    """The framework's set-up check reads the spec as (scale, minDt, maxDt,
    minDtTimedMs): whole steps of 250 ms, from 1 to 1000 of them."""
    spec = master.getStreamingSpec()
    assert master._checkStreamSetup(500, *spec, False) == (2, 250, False)
    assert master._checkStreamSetup(250000, *spec, False) == (1000, 250, False)
    with pytest.raises(Brandolt.DriverException, match="Too low sample time"):
        master._checkStreamSetup(100, *spec, False)


@pytest.mark.parametrize("data, finish, parsed", [
    (b"\x01\x02", False, b"\x01\x02"), (b"\x01", True, b"\x01"), (b"", False, None),
    (None, True, None)])
def test_stream_parse_hook(master, data, finish, parsed):
    assert master.parseStreamProcessDataCmd(data, finish) == parsed


@pytest.mark.parametrize("call", [
    lambda m: m.prepareMultiData(None, None),
    lambda m: m.prepareMultiData(None, None, 1, 2, 3),
    lambda m: m.readMultiData(None, None),
    lambda m: m.getWriteProcessData([0], None),
    lambda m: m.readDigitalInput(0, None),
    lambda m: m.writeDigitalOutput(0, 1, None),
    lambda m: m.getWriteDigitalOutput(0, None),
    lambda m: m.readSioInput(0, None),
    lambda m: m.writeSioOutput(0, True, None),
    lambda m: m.getWriteSioOutput(0, None),
    lambda m: m.getDataStorage(0),
    lambda m: m.setDataStorage(0, 1, 2, 3, [], b"", b""),
    lambda m: m.dataStorageCommand(0, 5),
])
def test_refused_operations(master, call):
    with pytest.raises(Brandolt.NotSupportedError) as e:
        call(master)
    assert str(e.value) == "Not supported by this master"
    assert master.reads == []


def test_identification_without_a_front_end_is_refused_before_any_read(monkeypatch):
    # The identification asks the front end which indexes it describes and
    # traces on its logger: without one it is refused, nothing is read.
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    master = device()
    with pytest.raises(Brandolt.DriverException,
                       match=r"a front end with a logger must be installed first"):
        master.getDeviceInfo()
    assert master.reads == []
