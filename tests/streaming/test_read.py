"""Reading the samples of a running stream: time stamps, decoding, the row
limit, the batch handed to the call-back, and the timer's tick around the
read (communication lock, failures counted and reported)."""

import datetime
import gc
import inspect
import threading
import time

import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterDriver

from fakes.frontend import FakeStreamIodd
from fakes.master_driver import BareMaster, StreamMaster
from peers.scripted import HANG_LIMIT
from streaming.conftest import START

DT = datetime.timedelta(milliseconds=100)
RECORD = FakeStreamIodd.record({"distance": "UIntegerT", "valid": "BooleanT"})


def decode(pd):
    return {"distance": pd[0], "valid": bool(pd[1])}


def test_three_buffered_samples_one_sample_time_apart(master, clock):
    master.streamProcessDataStart(0, sampleTimeMs=100)
    master.push(b"\x01", b"\x02", b"\x03")
    clock.advance(5)
    assert master.readStreamProcessData() == 3
    t = START + DT
    assert master.getStreamTable().rows == [[t, b"\x01"], [t + DT, b"\x02"],
                                            [t + 2 * DT, b"\x03"]]
    # the next read time-stamps from the end of this one
    assert master._pdStartTime == START + datetime.timedelta(seconds=5)
    master.push(b"\x04")
    assert master.readStreamProcessData() == 1
    assert master.getStreamTable().rows[-1] == [START + datetime.timedelta(seconds=5), b"\x04"]


def test_empty_read_still_moves_the_start_time(master, clock):
    master.streamProcessDataStart(0, sampleTimeMs=100)
    clock.advance(1)
    assert master.readStreamProcessData() == 0
    assert master._pdStartTime == START + datetime.timedelta(seconds=1)


@pytest.mark.parametrize("substitute", [None, "monotonic"])
def test_time_stamps_follow_the_time_module_clock(master, monkeypatch, substitute):
    # The interpreter's own time.time is read directly; anything else bound
    # in its place (here another built-in of the time module) is called.
    if substitute:
        monkeypatch.setattr(time, "time", getattr(time, substitute))
    master.streamProcessDataStart(0, sampleTimeMs=100)
    before = datetime.datetime.fromtimestamp(time.time())
    assert master.readStreamProcessData() == 0
    after = datetime.datetime.fromtimestamp(time.time())
    assert before <= master._pdStartTime <= after
    assert (master._pdStartTime.year < 2000) is bool(substitute)
    master.streamProcessDataStop()


def test_callback_of_three_parameters_gets_values_indexes_times(master, clock):
    got = []
    iodd = FakeStreamIodd(RECORD, decode, selection=1)
    master.streamProcessDataStart(0, sampleTimeMs=100, iodd=iodd, readNamedValues=True,
                                  callback=lambda values, index, time: got.append(
                                      (values, index, time)))
    master.push(b"\x05\x01", b"\x06\x00", b"\x07\x01")
    assert master.readStreamProcessData() == 3
    t = START + DT
    assert got == [([{"distance": 5, "valid": True}, {"distance": 6, "valid": False},
                     {"distance": 7, "valid": True}],
                    [1, 2, 3], [t, t + DT, t + 2 * DT])]
    # each time is its row's own time stamp
    assert got[0][2] == master.getStreamTable().datetimes
    assert iodd.calls.of("_parseProcessDataIn")[0] == ("_parseProcessDataIn", b"\x05\x01", True)
    master.push(b"\x08\x00")
    master.readStreamProcessData()
    assert got[1][1] == [4]


class Receiver:
    def __init__(self):
        self.got = []

    def three(self, values, index, time):
        self.got.append((values, index, time))

    def one(self, columns):
        self.got.append(columns)


def test_callback_forms(master, clock):
    r = Receiver()
    master.streamProcessDataStart(0, r.three, 100)  # a bound method as filename
    master.push(b"\x01")
    master.readStreamProcessData()
    assert r.got == [([b"\x01"], [1], [START + DT])]
    master.streamProcessDataStop()

    r = Receiver()
    iodd = FakeStreamIodd(RECORD, decode)
    master.streamProcessDataStart(0, sampleTimeMs=100, iodd=iodd, callback=r.one)
    master.push(b"\x01\x00", b"\x02\x01")
    master.readStreamProcessData()
    assert r.got == [{"index": [1, 2], "time": [START + DT, START + 2 * DT],
                      "distance": [1, 2], "valid": [False, True]}]


class Spy:
    """A call-back declaring ``signature`` (an object that is no signature
    makes it unreadable) that records its arguments."""

    def __init__(self, signature):
        self.__signature__ = signature
        self.got = []

    def __call__(self, *args):
        self.got.append(args)


def signature(params):
    return inspect.signature(eval("lambda %s: None" % params))


@pytest.mark.parametrize("declared", [
    signature("*args"), signature("a, b"), signature("a, b, c, d"), "unreadable"])
def test_callbacks_of_other_forms_get_the_columns(master, declared):
    spy = Spy(declared)
    master.streamProcessDataStart(0, sampleTimeMs=100, callback=spy)
    master.push(b"\x01")
    master.readStreamProcessData()
    assert spy.got == [({"index": [1], "time": [master.getStreamTable().rows[0][0]],
                         "value": [b"\x01"]},)]


def test_the_callback_signature_is_read_once_per_callback(master):
    class Counted(Spy):
        reads = 0

        @property
        def __signature__(self):
            Counted.reads += 1
            return signature("values, index, time")

    spy = Counted.__new__(Counted)
    spy.got = []
    master.streamProcessDataStart(0, sampleTimeMs=100, callback=spy)
    for i in range(3):
        master.push(bytes([i]))
        master.readStreamProcessData()
    assert Counted.reads == 1 and [len(args) for args in spy.got] == [3, 3, 3]
    # another call-back is asked again
    master._pdCallback = other = Spy(signature("columns"))
    master.push(b"\x09")
    master.readStreamProcessData()
    assert other.got[0][0]["value"] == [b"\x09"]


class OwnAddRow(Brandolt.ProcessDataStreamTable):
    """A stream table whose class replaces add_row."""

    def add_row(self, row):
        self.got = getattr(self, "got", []) + [row]


class InstanceAddRow(list):
    """A table of the caller's own whose add_row is an attribute of the
    instance alone: its class has none."""

    def __init__(self):
        super().__init__()
        self.add_row = self.append


@pytest.mark.parametrize("make, rows", [
    (lambda: OwnAddRow(["time", "PD (bytes)"]), lambda t: t.got),
    (InstanceAddRow, list),
])
def test_a_table_of_another_kind_gets_the_rows_through_its_add_row(master, clock, make, rows):
    master.streamProcessDataStart(0, sampleTimeMs=100)
    master._pdTable = table = make()
    master.push(b"\x01", b"\x02")
    clock.advance(5)
    assert master.readStreamProcessData() == 2
    assert [row[1] for row in rows(table)] == [b"\x01", b"\x02"]


@pytest.mark.parametrize("decoded, tracked", [
    (7, False), ("text", False), (2.5, False), (None, False),
    ([1, 2], True),                      # a list value may come to hold anything
])
def test_rows_of_atomic_values_leave_the_cycle_collector_alone(master, decoded, tracked):
    iodd = FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"), lambda pd: decoded)
    master.streamProcessDataStart(0, sampleTimeMs=100, iodd=iodd)
    master.push(b"\x01")
    master.readStreamProcessData()
    [row] = master.getStreamTable().rows
    assert row[1] == decoded and gc.is_tracked(row) is tracked


def test_raw_byte_arrays_reach_the_callback_as_numbers(master):
    got = []
    master.streamProcessDataStart(0, sampleTimeMs=100, callback=lambda v, i, t: got.append(v))
    master.push(bytearray(b"\x01\x02"), b"\x01\x02", bytearray(b"\xff\xff\xff"))
    master.readStreamProcessData()
    assert got == [[0x0102, b"\x01\x02", 0xFFFFFF]]
    assert master.getStreamTable().rows[0][1] == bytearray(b"\x01\x02")


def test_one_item_record_hands_on_the_maps(master):
    got = []
    iodd = FakeStreamIodd(FakeStreamIodd.record({"only": "IntegerT"}), lambda pd: {"only": pd[0]})
    master.streamProcessDataStart(0, sampleTimeMs=100, iodd=iodd,
                                  callback=lambda v, i, t: got.append(v))
    master.push(b"\x09")
    master.readStreamProcessData()
    assert got == [[{"only": 9}]] and master.getStreamTable().rows[0][1:] == [9]


def test_samples_past_the_row_limit_are_drained_and_dropped(master):
    got = []
    iodd = FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"), lambda pd: pd[0])
    master.streamProcessDataStart(0, sampleTimeMs=100, iodd=iodd, callback=got.append)
    master._pdMaxNum = 2
    master.push(b"\x01", b"\x02", b"\x03", b"\x04")
    assert master.readStreamProcessData() == 2
    master.push(b"\x05")
    assert master.readStreamProcessData() == 0
    assert not master.samples and [r[1] for r in master.getStreamTable().rows] == [1, 2]
    assert len(got) == 1 and len(iodd.calls.of("_parseProcessDataIn")) == 2


def test_timed_read_takes_one_sample_per_call(master, clock):
    master.startAnswer = (-1, 60000)
    master.pd = [b"\x01", b"\x02"]
    master.streamProcessDataStart(3, sampleTimeMs=60000)
    clock.advance(2)
    assert master.readStreamProcessData(finish=True) == 1
    assert master.calls.of("readProcessData") == [("readProcessData", 3, "stat 3", True)]
    assert master.getStreamTable().rows == [[START + datetime.timedelta(seconds=2), b"\x01"]]


def test_finishing_read_asks_until_nothing_comes(master):
    master.streamProcessDataStart(0, sampleTimeMs=100)
    master.calls.clear()
    assert master.readStreamProcessData(finish=True) == 0
    assert master.calls.of("parse") == [("parse", True, False)]

    # a master that has marked the end of its stream is not asked again
    master._pdStreamEnd = True
    master.calls.clear()
    assert master.readStreamProcessData(finish=True) == 0
    assert master.calls.of("parse") == []


@pytest.mark.parametrize("cls", [IoddMasterDriver, BareMaster, StreamMaster])
def test_every_master_has_a_stream_end_flag(cls):
    assert cls._pdStreamEnd is False


def test_stream_end_flag_of_a_finished_stream_is_reset_by_the_next_start(master):
    master._pdStreamEnd = True
    master.streamProcessDataStart(0, sampleTimeMs=100)
    assert master._pdStreamEnd is False


def test_failing_decoder_keeps_what_was_stored(master, clock):
    def decoder(pd):
        if pd == b"\x02":
            raise Brandolt.InvalidDataException("bad sample")
        return pd[0]

    got = []
    iodd = FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"), decoder)
    master.streamProcessDataStart(0, sampleTimeMs=100, iodd=iodd, callback=got.append)
    master.push(b"\x01", b"\x02", b"\x03")
    clock.advance(3)
    with pytest.raises(Brandolt.InvalidDataException):
        master.readStreamProcessData()
    assert [r[1] for r in master.getStreamTable().rows] == [1]
    assert got == [] and master._pdStartTime == START + DT


# -- the timer's tick ----------------------------------------------------------
def test_tick_reads_holding_the_communication_lock(master, frontend):
    master.streamProcessDataStart(0, sampleTimeMs=100)
    master.push(b"\x01", b"\x02")
    master.calls.clear()
    master._pdStreamTimerCallback()
    assert master.calls.of("parse") == [("parse", False, True)] * 2
    assert not master._commThreadLock.locked() and len(master.getStreamTable()) == 2
    frontend._logger.logLevel = 10
    master._pdStreamTimerCallback()
    assert ("debugPeriodic", "PD stream callback triggered: 192.168.0.20") in \
        frontend._logger.calls


def test_tick_without_the_lock_skips_the_read(master, frontend, clock):
    master.streamProcessDataStart(0, sampleTimeMs=100)
    master.push(b"\x01")
    start = master._pdStartTime
    master._pdTimer.interval = 0.1
    with master._commThreadLock:
        master._pdStreamTimerCallback()
    assert len(master.getStreamTable()) == 0 and master.streamProcessDataGetNumErrors() == 0
    assert master._pdStartTime == start
    assert ("warning", "PD stream (192.168.0.20): Failed to get lock") in frontend._logger.calls


@pytest.mark.parametrize("interval, timeout", [(0.1, 0.05), (1.0, 0.5), (2.0, 1.0), (60, 1.0)])
def test_tick_lock_timeout(master, interval, timeout):
    master.streamProcessDataStart(0, sampleTimeMs=100)
    waits = []

    class Lock:
        def acquire(self, timeout):
            waits.append(timeout)
            return False

    master._pdTimer.interval = interval
    master._commThreadLock = Lock()
    master._pdStreamTimerCallback()
    assert waits == [timeout]
    master._commThreadLock = threading.Lock()


@pytest.mark.parametrize("level, logged", [(0, False), (9, True)])
def test_failing_tick_is_counted_and_reported(master, frontend, level, logged):
    frontend._logger.logLevel = level
    master.streamProcessDataStart(0, sampleTimeMs=100)
    master.push(b"\x01")
    master.errors["parse"] = RuntimeError("link lost")
    with pytest.warns(UserWarning, match="RuntimeError: link lost"):
        master._pdStreamTimerCallback()
    del master.errors["parse"]
    assert master.streamProcessDataGetNumErrors() == 1
    assert not master._commThreadLock.locked()
    errors = frontend._logger.calls.of("error")
    assert bool(errors) is logged
    if logged:
        assert errors[0][1].startswith("PD stream callback error: link lostTraceback")


# the call-back is the user's code: its sys.exit() must not end the timer's
# thread while the stream seems to run
@pytest.mark.parametrize("error", [ValueError, SystemExit, KeyboardInterrupt])
def test_a_callback_that_raises_is_counted_and_the_tick_goes_on(master, error):
    def callback(columns):
        raise error("user gave up")

    master.streamProcessDataStart(0, sampleTimeMs=100, callback=callback)
    master.push(b"\x01")
    with pytest.warns(UserWarning, match="user gave up"):
        master._pdStreamTimerCallback()
    assert master.streamProcessDataGetNumErrors() == 1
    assert len(master.getStreamTable()) == 1 and not master._commThreadLock.locked()


class NotesFail(Exception):
    """An error whose traceback cannot be formatted: its notes raise."""

    @property
    def __notes__(self):
        raise RuntimeError("notes unreadable")


# The tick reports the call-back's error with its traceback; an error whose
# traceback cannot be formatted is reported by its class's name, and the
# stream's timer goes on taking ticks.
@pytest.mark.filterwarnings("ignore::UserWarning")
def test_a_callback_error_that_cannot_be_formatted_leaves_the_stream_ticking(frontend):
    calls = []

    def callback(columns):
        calls.append(1)
        raise NotesFail("x")

    m = StreamMaster()
    m.streamProcessDataStart(0, sampleTimeMs=20, timedSampling=True, callback=callback)
    try:
        deadline = time.monotonic() + HANG_LIMIT
        while len(calls) < 10 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(calls) >= 10 and m.isStreamingActive()
    finally:
        m.streamProcessDataStop()
    assert m.streamProcessDataGetNumErrors() == len(calls)


def test_failure_before_the_lock_is_counted(master):

    master.streamProcessDataStart(0, sampleTimeMs=100)
    master._commThreadLock = None
    with pytest.warns(UserWarning):
        master._pdStreamTimerCallback()
    assert master.streamProcessDataGetNumErrors() == 1
    master._commThreadLock = threading.Lock()


def test_stream_runs_without_a_front_end(master, no_frontend, tmp_path):
    master.streamProcessDataStart(0, str(tmp_path / "s.txt"), sampleTimeMs=40)
    master.push(b"\x01")
    master._pdStreamTimerCallback()
    master._pdTimer.interval = 0.1
    with master._commThreadLock:
        master._pdStreamTimerCallback()
    master.errors["parse"] = RuntimeError("link lost")
    master.push(b"\x02")
    with pytest.warns(UserWarning):
        master._pdStreamTimerCallback()
    del master.errors["parse"]
    table = master.streamProcessDataStop()
    assert len(table) == 2 and master.streamProcessDataGetNumErrors() == 1
