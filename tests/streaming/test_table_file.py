"""The stream table and the tab-separated stream file: columns from the
device's process data, plot names checked against them, the file's bytes,
appending, and a file that fails while its header is written."""

import pathlib

import pytest

from velmora.base import Brandolt

from fakes.frontend import FakeStreamIodd

RECORD = FakeStreamIodd.record({"distance": "UIntegerT", "label": "StringT",
                                "valid": "BooleanT", "ratio": "Float32T"})


@pytest.mark.parametrize("pdIn, headers, isDict", [
    (None, ["time", "PD (bytes)"], False),
    (FakeStreamIodd.single("Distance", "UIntegerT"), ["time", "Distance (UIntegerT)"], False),
    (FakeStreamIodd.record({"only": "IntegerT"}), ["time", "only (IntegerT)"], False),
    (RECORD, ["time", "distance (UIntegerT)", "label (StringT)", "valid (BooleanT)",
              "ratio (Float32T)"], True),
])
def test_columns(master, pdIn, headers, isDict):
    iodd = None if pdIn is None else FakeStreamIodd(pdIn, {}, selection=3)
    master._preparePdStream(None, iodd, "%H")
    table = master.getStreamTable()
    assert isinstance(table, Brandolt.ProcessDataStreamTable)
    assert table.field_names == headers and table.isDict is isDict and len(table) == 0
    assert master._pdTimeFormat == "%H" and master._pdFile is None
    if iodd is not None:
        assert iodd.calls == [("getProcessDataSelection",), ("_getProcessDataInfoEx", 3, "in")]


def test_device_without_process_data_in(master):
    iodd = FakeStreamIodd({}, {})
    with pytest.raises(Brandolt.QuenlixException, match="^No process data in definition "
                                                       "available$"):
        master._preparePdStream("never.txt", iodd, "")
    assert master._pdTable is None and master._pdFile is None


def test_running_stream_refused_before_the_device_is_asked(master):
    master._pdTimer = object()
    iodd = FakeStreamIodd(RECORD, {})
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Process data streaming already running$"):
        master._preparePdStream(None, iodd, "")
    assert iodd.calls == [] and master._pdTable is None
    master._pdTimer = None


@pytest.mark.parametrize("pdIn, spec, error", [
    (RECORD, [None, "time", "distance"], None),
    (RECORD, [None, "minutes", "value"], None),
    (RECORD, [None, "ratio", "label"], None),
    (RECORD, [None, None, "index"], None),
    (RECORD, [None, [1, 2, 3], "valid"], None),
    (RECORD, (None, ("a", "b"), "valid", 100), None),
    (RECORD, [None, "distance (UIntegerT)", "valid"], "Invalid x-data name: 'distance (UIntegerT)'"),
    (RECORD, [None, "time", "PD"], "Invalid y-data name: 'PD'"),
    (RECORD, [None, "bogus", "bogus"], "Invalid x-data name: 'bogus'"),
    (FakeStreamIodd.record({"only": "IntegerT"}), [None, "time", "only"],
     "Invalid y-data name: 'only'"),
    (None, [None, "seconds", "value"], None),
    (None, [None, 7, "value"], "Invalid x-data name: '7'"),
])
def test_plot_names(master, pdIn, spec, error):
    iodd = None if pdIn is None else FakeStreamIodd(pdIn, {})
    if error is None:
        master._preparePdStream(None, iodd, "", plot=[[None, "index", "value"], spec])
        assert master._pdTable is not None
    else:
        with pytest.raises(ValueError) as err:
            master._preparePdStream(None, iodd, "", plot=[[None, "index", "value"], spec])
        assert str(err.value) == error
        assert master._pdTable is None


def test_plot_specification_too_short(master):
    with pytest.raises(ValueError):
        master._preparePdStream(None, None, "", plot=[[None, "index"]])


def stream(master, tmp_path, samples, iodd=None, **start):
    """Starts a master-side stream into a file, reads the queued samples in
    one read and stops; the file's bytes."""
    path = tmp_path / "stream.txt"
    master.streamProcessDataStart(0, str(path), 100, iodd=iodd, **start)
    master.push(*samples)
    assert master.readStreamProcessData() == len(samples)
    master.streamProcessDataStop()
    return path.read_bytes()


def test_record_file_is_byte_exact(master, tmp_path, clock):
    decoded = {
        b"\x01": {"distance": 10, "label": 'say "hi"', "valid": True, "ratio": 0.1},
        b"\x02": {"distance": 11, "label": "a\tb", "valid": False, "ratio": 1e-07},
        b"\x03": {"distance": 12, "label": None, "valid": True, "ratio": 2.5},
        b"\x04": {"distance": 13, "label": " Grüße ", "valid": True, "ratio": 1 / 3},
    }
    iodd = FakeStreamIodd(RECORD, decoded, selection=1)
    data = stream(master, tmp_path, list(decoded), iodd, format="%Y-%m-%d %H:%M:%S.%f")
    assert data == (
        b"time\tdistance (UIntegerT)\tlabel (StringT)\tvalid (BooleanT)\tratio (Float32T)\r\n"
        b'2024-05-06 07:08:09.223456\t10\t"say ""hi"""\tTrue\t0.1\r\n'
        b'2024-05-06 07:08:09.323456\t11\t"a\tb"\tFalse\t1e-07\r\n'
        b"2024-05-06 07:08:09.423456\t12\t\tTrue\t2.5\r\n"
        b"2024-05-06 07:08:09.523456\t13\t Gr\xc3\xbc\xc3\x9fe \tTrue\t0.3333333333333333\r\n")


def test_raw_file_holds_hexadecimal_bytes(master, tmp_path, clock):
    data = stream(master, tmp_path, [b"\x0a\x1b\xff", bytearray(b"\x00\x01"), b""])
    assert data == b"time\tPD (bytes)\r\n\t0A 1B FF\r\n\t00 01\r\n\t\r\n"
    rows = master.getStreamTable().rows
    assert [r[1] for r in rows] == [b"\x0a\x1b\xff", bytearray(b"\x00\x01"), b""]


def test_single_value_file(master, tmp_path, clock):
    iodd = FakeStreamIodd(FakeStreamIodd.single("Temperature", "IntegerT"),
                          lambda pd: pd[0] - 40)
    data = stream(master, tmp_path, [b"\x41", b"\x28"], iodd, format="%S")
    assert data == b"time\tTemperature (IntegerT)\r\n09\t25\r\n09\t0\r\n"


@pytest.mark.parametrize("before", [None, b"", b"earlier\r\n"])
def test_appending_writes_no_header(master, tmp_path, before):
    path = tmp_path / "stream.txt"
    if before is not None:
        path.write_bytes(before)
    master.streamProcessDataStart(0, str(path), 100, append=True)
    master.push(b"\x01")
    master.readStreamProcessData()
    master.streamProcessDataStop()
    assert path.read_bytes() == (before or b"") + b"\t01\r\n"


def test_path_object_is_a_file_name(master, tmp_path):
    path = tmp_path / "stream.txt"
    master.streamProcessDataStart(0, pathlib.Path(path), 100)
    assert master._pdFile is not None and master._pdPlot is None
    master.streamProcessDataStop()
    assert path.read_bytes() == b"time\tPD (bytes)\r\n"


def test_failing_header_closes_the_file(master, tmp_path, opened):
    # A name the UTF-8 codec refuses fails the header row.
    iodd = FakeStreamIodd(FakeStreamIodd.record({"a\udc80": "IntegerT", "b": "IntegerT"}), {})
    with pytest.raises(UnicodeEncodeError):
        master._preparePdStream(str(tmp_path / "stream.txt"), iodd, "")
    assert len(opened) == 1 and opened[0].closed
    assert master._pdFile is None and master._pdWriter is None


def test_file_that_cannot_be_opened(master, tmp_path):
    with pytest.raises(FileNotFoundError):
        master.streamProcessDataStart(0, str(tmp_path / "missing" / "stream.txt"), 100)
    assert not master.isStreamingActive() and master._pdFile is None
    assert master.calls.of("streamProcessDataStartCmd") == [] and master.eventsOff == 0
