"""Stopping a stream: the stop target, the order of the shut-down, the
bounded waits for the last samples, refusals, and whole streams run by
their own timer."""

import datetime
import re
import threading
import time

import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddBaseDriver

from fakes.frontend import FakeStreamIodd
from fakes.master_driver import StreamMaster, timed_stream_held
from peers.scripted import HANG_LIMIT

NOT_STARTED = "Process data streaming not started. Please start first."


class Table(list):
    pass


@pytest.mark.parametrize("sampleTimeMs, rows, args, target", [
    (100, 0, (), (0, 0)),
    (300, 0, (None, 0, 1), (3, 0.9)),
    (100, 0, (None, 0, 0.05), (1, 0.1)),
    (100, 0, (None, 10, 0.5), (5, 0.5)),
    (100, 0, (None, 3, 0.5), (3, 0.3)),
    (100, 0, (None, 7), (7, 0.7)),
    (10, 0, (None, 0, 0.07), (7, 0.07)),   # 70 ms at 10 ms are 7 samples
    (100, 5, (None, 5), (0, 0)),
    (100, 6, (None, 5), (0, 0)),
    (100, 2, (None, -4, -1), (0, 0)),
])
def test_stop_target(master, sampleTimeMs, rows, args, target):
    master._pdTimer, master._pdSampleTimeMs = object(), sampleTimeMs
    master._pdTable = Table([None] * rows)
    try:
        got = master._streamProcessDataStopTime(*args)
        assert got == pytest.approx(target) and type(got[0]) is int
        assert master.streamProcessDataEstimatedTime(*args) == pytest.approx(target[1])
    finally:
        master._pdTimer = None


@pytest.mark.parametrize("call", ["streamProcessDataStop", "streamProcessDataEstimatedTime"])
@pytest.mark.parametrize("kwargs, error, text", [
    ({"maxNumber": "5"}, TypeError, "maxNumber '5' is not a number"),
    ({"maxNumber": None}, TypeError, "maxNumber None is not a number"),
    ({"maxDurationSecs": "2"}, TypeError, "maxDurationSecs '2' is not a number"),
    ({"maxDurationSecs": float("nan")}, ValueError, "maxDurationSecs nan is not a finite number"),
    ({"maxDurationSecs": float("inf")}, ValueError, "maxDurationSecs inf is not a finite number"),
    ({"maxNumber": float("inf")}, ValueError, "maxNumber inf is not a finite number"),
])
def test_limits_that_are_no_numbers_are_refused_and_the_stream_runs_on(master, call, kwargs,
                                                                       error, text):
    master._pdTimer, master._pdSampleTimeMs, master._pdMaxNum = object(), 100, 0
    master._pdTable = Table()
    try:
        with pytest.raises(error) as err:
            getattr(master, call)(None, **kwargs)
        assert str(err.value) == text
        assert master.isStreamingActive() and master._pdMaxNum == 0 and master.calls == []
    finally:
        master._pdTimer = None


@pytest.mark.parametrize("call", ["streamProcessDataStop", "streamProcessDataEstimatedTime",
                                  "_streamProcessDataStopTime"])
@pytest.mark.parametrize("duration, text", [
    (2e9, "maxDurationSecs 2000000000.0 is more than a timer can wait (at most 1e+09)"),
    (10 ** 10, "maxDurationSecs 10000000000 is more than a timer can wait (at most 1e+09)"),
])
def test_a_duration_beyond_a_timer_is_refused_where_it_enters(master, call, duration, text):
    """maxDurationSecs is converted with its bound where the call takes it,
    as its other limits are, before it is asked whether a stream runs; the
    port, the first argument, is checked against the master's ports where
    it enters too, so of the two a port the master lacks is named first."""
    with pytest.raises(ValueError) as err:
        getattr(master, call)(None, 0, duration)
    assert str(err.value) == text
    with pytest.raises(IndexError, match="^port 200 out of range"):
        getattr(master, call)(200, 0, duration)
    # its end is a duration like any other
    with pytest.raises(Brandolt.QuenlixException, match="^%s$" % re.escape(NOT_STARTED)):
        getattr(master, call)(None, 0, 10 ** 9)


@pytest.mark.parametrize("call", ["streamProcessDataStop", "streamProcessDataEstimatedTime",
                                  "_streamProcessDataStopTime"])
def test_refused_without_stream(master, call):
    with pytest.raises(Brandolt.QuenlixException) as err:
        getattr(master, call)()
    assert type(err.value) is Brandolt.QuenlixException and str(err.value) == NOT_STARTED


def test_stop_of_a_master_side_stream(master, frontend, tmp_path):
    before = IoddBaseDriver.numStreamingActive()
    master.streamProcessDataStart(1, str(tmp_path / "s.txt"), 100)
    timer = master._pdTimer
    master.push(b"\x01", b"\x02")
    master.calls.clear()
    table = master.streamProcessDataStop(1)
    assert table is master.getStreamTable() and len(table) == 2
    # told to stop, then drained holding the communication lock
    assert master.calls == [("streamProcessDataStopCmd",), ("parse", True, True),
                            ("parse", True, True), ("parse", True, True),
                            ("enableEventChecking",)]
    assert not timer.is_alive() and timer.cancelled
    assert master._pdTimer is None and master._pdIodd is None and master._pdFile is None
    assert IoddBaseDriver.numStreamingActive() == before and master.eventsOff == 0
    assert (tmp_path / "s.txt").read_bytes().count(b"\r\n") == 3
    assert frontend._logger.calls.of("info")[-1] == (
        "info", "Stopped PD stream timer: 192.168.0.20 (read 2 values)")
    # a second stop is refused and changes nothing
    with pytest.raises(Brandolt.QuenlixException, match="^" + NOT_STARTED.replace(".", r"\.")):
        master.streamProcessDataStop()
    assert IoddBaseDriver.numStreamingActive() == before and master.eventsOff == 0
    assert master.getStreamTable() is table


def test_stop_of_a_timed_stream(master):
    master.startAnswer = (-1, 60000)
    master.streamProcessDataStart(0, sampleTimeMs=60000)
    master.calls.clear()
    master.streamProcessDataStop()
    assert master.calls == [("enableEventChecking",)]


def test_stop_for_another_port_is_refused(master):
    master.streamProcessDataStart(2, sampleTimeMs=100)
    for port, error, text in [(1, Brandolt.QuenlixException, "Process data streaming not started"),
                              (-2, IndexError, r"port -2 out of range \(ports 0 to 3\)"),
                              ("2", TypeError, "port '2' is not an integer")]:
        with pytest.raises(error, match="^" + text):
            master.streamProcessDataStop(port)
        with pytest.raises(error, match="^" + text):
            master.streamProcessDataEstimatedTime(port, 10)
    assert master.isStreamingActive(2) and master.eventsOff == 1
    master.streamProcessDataStop(2)
    assert not master.isStreamingActive()


@pytest.mark.parametrize("ports, stopped", [
    (2, True),
    ([0, 1], False),   # a list of ports is compared as given: not the streamed port
    (-1, False),       # no port counted from the end is the streamed one
    ([2], False),
])
def test_a_ports_disconnect_stops_the_stream_of_that_port_only(master, ports, stopped):
    """The disconnect of ports asks whether one of them streams as the
    question is asked (the port as given, compared with the streamed one)
    and sets the ports' disconnect mode whatever the answer; neither a list
    of ports nor a negative port makes the question raise."""
    master.streamProcessDataStart(2, sampleTimeMs=100)
    master.calls.clear()
    master._disconnectDefault(ports, {"disconnectPortMode": "inactive"})
    assert master.isStreamingActive() is not stopped
    assert (("enableEventChecking",) in master.calls) is stopped
    modes = [call[1] for call in master.calls if call[0] == "setPortConfig"]
    assert modes == master._parsePorts(ports)
    if not stopped:
        master.streamProcessDataStop()


def test_stop_with_a_failing_master_still_ends_the_stream(master, tmp_path, opened):
    before = IoddBaseDriver.numStreamingActive()
    master.streamProcessDataStart(0, str(tmp_path / "s.txt"), 100)
    master.errors["streamProcessDataStopCmd"] = Brandolt.DriverException("no answer")
    with pytest.raises(Brandolt.DriverException, match="^no answer$"):
        master.streamProcessDataStop()
    assert master._pdTimer is None and opened[0].closed and master.eventsOff == 0
    assert IoddBaseDriver.numStreamingActive() == before


@pytest.mark.parametrize("rows, args, waited", [
    (0, (None, 5), 0.6),        # no first sample within three sample periods of 200 ms
    (1, (None, 3), 2.6),        # not all within 2 x 0.3 s + 2 s
    (1, (None, 0, 1.0), 4.0),   # not all within 2 x 1.0 s + 2 s
])
def test_waits_are_bounded(master, tmp_path, opened, waits, rows, args, waited):
    before = IoddBaseDriver.numStreamingActive()
    master.streamProcessDataStart(0, str(tmp_path / "s.txt"), 100)
    master.push(*[b"\x01"] * rows)
    master.readStreamProcessData()
    with pytest.raises(Brandolt.QuenlixException, match="^No stream data found$"):
        master.streamProcessDataStop(*args)
    assert sum(waits.sleeps) == pytest.approx(waited, abs=0.21)
    assert not master.isStreamingActive() and opened[0].closed and master.eventsOff == 0
    assert IoddBaseDriver.numStreamingActive() == before
    assert len(master.getStreamTable()) == rows


def test_wait_ends_when_the_rows_are_there(master, waits, monkeypatch):
    master.streamProcessDataStart(0, sampleTimeMs=100)

    def sleep(seconds):
        waits.sleep(seconds)
        master.push(b"\x01")
        master.readStreamProcessData()

    monkeypatch.setattr(IoddBaseDriver, "sleep", staticmethod(sleep), raising=False)
    table = master.streamProcessDataStop(None, 4)
    assert len(table) == 4 and sum(waits.sleeps) == pytest.approx(0.8)


# -- whole streams, run by their own timer -------------------------------------
def test_timed_stream_of_ten_milliseconds(frontend, tmp_path):
    m = StreamMaster(pd=[bytes([i]) for i in range(1, 100)])
    # five samples however long the test takes to call the stop
    timed_stream_held(m, 5)
    m.streamProcessDataStart(0, str(tmp_path / "s.txt"), 10, timedSampling=True)
    assert m._pdTimedReading and m._pdTimer.interval == 0.01
    table = m.streamProcessDataStop(0, 5)
    assert [r[1] for r in table.rows] == [b"\x01", b"\x02", b"\x03", b"\x04", b"\x05"]
    lines = (tmp_path / "s.txt").read_bytes().split(b"\r\n")
    assert len(lines) == 7 and lines[-1] == b""
    assert m.streamProcessDataGetNumErrors() == 0


def test_master_side_stream_drained_by_its_timer(frontend):
    # the master buffers the 20 samples the stop waits for, and no more: a
    # tick may read them all before the stop gives its number (past it
    # samples are dropped: test_read)
    got = []
    iodd = FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"), lambda pd: pd[0])
    m = StreamMaster(pdInterval=0.02, samples=[bytes([i]) for i in range(20)])
    m.streamProcessDataStart(0, iodd=iodd, sampleTimeMs=10, callback=got.append)
    table = m.streamProcessDataStop(None, 20)
    assert [r[1] for r in table.rows] == list(range(20))
    assert sum(len(c["value"]) for c in got) == 20
    assert [t for c in got for t in c["time"]] == table.datetimes
    # the samples of one read lie one sample time apart
    for c in got:
        assert all(b - a == datetime.timedelta(milliseconds=10)
                   for a, b in zip(c["time"], c["time"][1:]))


def test_slots_missed_by_a_held_up_timer_are_reported_at_stop(frontend):
    # The call-back of the first read blocks until the clock shows ten
    # periods gone; the timer cannot make those slots up and counts them.
    held, release, reads = threading.Event(), threading.Event(), []

    def callback(columns):
        reads.append(columns["time"][0])
        if len(reads) == 1:
            held.set()
            release.wait(HANG_LIMIT)
        elif len(reads) == 3:
            more.set()

    more = threading.Event()
    m = StreamMaster(pd=b"\x07")
    m.streamProcessDataStart(0, callback, 10, timedSampling=True)
    assert held.wait(HANG_LIMIT)
    start = time.monotonic()
    while time.monotonic() - start < 0.1:
        time.sleep(0.01)
    release.set()
    assert more.wait(HANG_LIMIT)
    m.streamProcessDataStop()
    warnings = frontend._logger.calls.of("warning")
    assert len(warnings) == 1
    missed = re.fullmatch(r"PD stream \(192\.168\.0\.20\): (\d+) sample slots missed "
                          r"\(the stream timer was held up\)", warnings[0][1])
    assert missed and int(missed.group(1)) >= 8


def test_a_stream_that_missed_no_slot_reports_nothing(frontend, master):
    # A timed stream whose timer never falls behind (ticked by hand).
    master.startAnswer = (-1, 60000)
    master.streamProcessDataStart(0, sampleTimeMs=60000)
    for _ in range(3):
        master._pdStreamTimerCallback()
    assert len(master.streamProcessDataStop()) == 3
    assert frontend._logger.calls.of("warning") == []
