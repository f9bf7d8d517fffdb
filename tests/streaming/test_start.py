"""Starting a stream: argument checks, the sampling way and timer period the
master's answer gives, the state of a running stream, a second start
refused untouched, and a start that fails after its set-up began taking
back what it did."""

import datetime
import threading
import time

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base._KorvaneBase import IoddBaseDriver

from fakes.frontend import FakeStreamIodd
from fakes.master_driver import StreamMaster
from fakes.threads import run_together
from peers.scripted import HANG_LIMIT
from streaming.conftest import START


def noop(*args):
    pass


class Target:
    """A callable that is neither a function nor a bound method."""

    def __call__(self, *args):
        pass


@pytest.mark.parametrize("kwargs, text", [
    ({"sampleTimeMs": 0}, "Sample time should be > 0"),
    ({"sampleTimeMs": -5}, "Sample time should be > 0"),
    ({"filename": noop, "callback": noop}, "Callback is specified twice. Use only one of both options!"),
    ({"filename": Target(), "plot": True}, "Plot is specified twice. Use only one of both options!"),
])
def test_argument_errors_change_nothing(master, kwargs, text):
    master._pdErrors = 4
    master._plotQueues["line"] = "queue"
    with pytest.raises(ValueError) as err:
        master.streamProcessDataStart(0, **kwargs)
    assert str(err.value) == text
    assert master._pdErrors == 4 and master._plotQueues == {"line": "queue"}
    assert master.calls == [] and not master.isStreamingActive()


def test_plots_need_matplotlib(master, monkeypatch):
    monkeypatch.setattr(K, "plt", None)
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Please install `matplotlib` library to use the plot "
                             "functionality$"):
        master.streamProcessDataStart(0, plot=True)
    assert not master.isStreamingActive() and master._pdTable is None


def test_device_without_selection_gets_its_default_one(master):
    iodd = FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"), {})
    master.streamProcessDataStart(0, iodd=iodd)
    assert iodd.calls[:3] == [("getProcessDataSelection",), ("selectProcessData",),
                              ("getProcessDataSelection",)]
    assert iodd.calls[3] == ("_getProcessDataInfoEx", 1, "in")
    assert master._pdIodd is iodd


@pytest.mark.parametrize("answer, interval, period, hw", [
    ((-1, 100), 0, 0.1, "False"),
    ((0, 100), 0, 0.2, "True"),
    ((0, 1000), 0, 0.5, "True"),
    ((0, 100), 0.05, 0.05, "True"),
])
def test_timer_period(frontend, answer, interval, period, hw):
    m = StreamMaster(startAnswer=answer, pdInterval=interval)
    # the tick must not run while the test looks: the lock is held
    with m._commThreadLock:
        m.streamProcessDataStart(2, sampleTimeMs=answer[1])
        timer = m._pdTimer
        assert timer.interval == period and m._pdTimedReading is (answer[0] < 0)
        m.streamProcessDataStop() if answer[0] < 0 else stop_without_final_read(m)
    assert ("info", "Starting PD stream timer: 192.168.0.20 (period %ss, sampleTime %sms, hw=%s)"
            % (period, answer[1], hw)) in frontend._logger.calls


def stop_without_final_read(m):
    m._pdTimedReading = True
    m.streamProcessDataStop()


def test_running_stream(master, frontend, clock):
    before = IoddBaseDriver.numStreamingActive()
    master.streamProcessDataStart(2, sampleTimeMs=40)
    assert master.calls[:4] == [("_checkRefreshConnection",), ("disableEventChecking",),
                                ("streamProcessDataStartCmd", 2, 40, None),
                                ("clearStreamBuffer",)]
    assert master.isStreamingActive() and master.isStreamingActive(2)
    assert not master.isStreamingActive(1)
    assert master.streamProcessDataGetNumErrors() == 0
    assert IoddBaseDriver.numStreamingActive() == before + 1
    assert master._pdTimer.name == "StreamTimer (Fake-Master: '192.168.0.20', 2)"
    assert master._pdTimer.is_alive() and master._pdTimer in threading.enumerate()
    assert master._pdInitialTime == START
    assert master._pdStartTime == START + datetime.timedelta(milliseconds=40)
    assert master._pdSampleTimeMs == 40 and master._pdPort == 2 and master.eventsOff == 1
    assert frontend._logger.calls.of("warning") == []


@pytest.mark.parametrize("port", [
    -1, -2,              # counted from the end they would be port 2: no port is normalised
    4, 2**64,            # ports the master does not have
    [2], (2,), [1, 2],   # a list of ports is none of them
    "2", "x",            # a text
    2.5,
])
def test_a_port_that_is_not_the_streamed_one_is_answered_false(master, port):
    """The question compares the port as given with the streamed port: any
    other value, a port the master lacks or one that counts from the end
    among them, is answered False (a list of ports too), not refused."""
    master.streamProcessDataStart(2, sampleTimeMs=40)
    assert master.isStreamingActive(port) is False
    assert master.isStreamingActive(2.0) is True   # equal to 2
    master.streamProcessDataStop()
    assert master.isStreamingActive(port) is False


def test_a_port_that_holds_itself_is_refused(master):
    port = [0]
    port.append(port)
    with pytest.raises(TypeError, match=r"^port \[0, \[\.\.\.\]\] is not an integer$"):
        master.isStreamingActive(port)


def test_sample_time_the_master_chose(master, frontend):
    master.startAnswer = (0, 50)
    master.streamProcessDataStart(0, sampleTimeMs=40)
    assert master._pdSampleTimeMs == 50 and master._pdDelta == datetime.timedelta(milliseconds=50)
    assert ("warning", "Stream process data sample time set to 50 ms (requested: 40 ms)") in \
        frontend._logger.calls


def test_second_start_refused_before_anything_changes(master, tmp_path, opened):
    master.streamProcessDataStart(1, str(tmp_path / "first.txt"), 100)
    state = {name: getattr(master, name) for name in (
        "_pdTimer", "_pdTable", "_pdFile", "_pdWriter", "_pdPort", "_pdSampleTimeMs",
        "_pdStartTime", "_pdCallback", "_pdTimeFormat")}
    master._pdErrors = 2
    master._plotQueues["line"] = "queue"
    master._plotDataAvail = True
    calls = list(master.calls)
    iodd = FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"), {})
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Process data streaming already running$"):
        master.streamProcessDataStart(3, str(tmp_path / "second.txt"), 10, iodd=iodd,
                                      callback=noop, format="%H")
    assert {name: getattr(master, name) for name in state} == state
    assert master._pdErrors == 2 and master._plotQueues == {"line": "queue"}
    assert master._plotDataAvail is True
    assert master.calls == calls and iodd.calls == [] and master.eventsOff == 1
    assert len(opened) == 1 and not opened[0].closed
    assert master.isStreamingActive(1)


@pytest.mark.parametrize("fault, stopped", [
    # the master refuses: no master-side stream to stop
    ({"startAnswer": (31, 100)}, False),
    ({"errors": {"streamProcessDataStartCmd": Brandolt.DriverException("refused")}}, False),
    ({"startAnswer": (0, 100, 5)}, False),
    ({"spec": (1, 1, 50, 500)}, False),  # timed sampling, and 100 ms too short for it
    # the master streams already when a later step fails
    ({"errors": {"getStreamPdInterval": ZeroDivisionError()}}, True),
    ({"timer": RuntimeError("no thread")}, True),
])
def test_failing_start_takes_back_what_it_did(frontend, tmp_path, opened, monkeypatch, fault,
                                              stopped):
    if "timer" in fault:
        def timer(*args):
            raise fault["timer"]
        monkeypatch.setattr(Brandolt, "RepeatTimer", timer)
    m = StreamMaster(**{k: v for k, v in fault.items() if k != "timer"})
    counters = (IoddBaseDriver._numStreamingActive, IoddBaseDriver._numStreamPlottingActive)
    with pytest.raises(Exception) as err:
        m.streamProcessDataStart(0, str(tmp_path / "s.txt"), 100, timedSampling=None)
    if fault.get("startAnswer") == (31, 100):
        assert type(err.value) is Brandolt.DriverException
        assert str(err.value) == "Failed to start process data stream: code 0x1F"
    assert len(opened) == 1 and opened[0].closed
    assert m._pdFile is None and m._pdWriter is None and m._pdIodd is None
    assert m.eventsOff == 0 and m.calls[-1] == ("enableEventChecking",)
    assert bool(m.calls.of("streamProcessDataStopCmd")) is stopped
    assert not m.isStreamingActive() and m._pdTimer is None
    assert (IoddBaseDriver._numStreamingActive,
            IoddBaseDriver._numStreamPlottingActive) == counters
    # nothing is left that refuses the next start
    monkeypatch.undo()
    m.startAnswer, m.spec, m.errors = None, (1, 1, 255, 10), {}
    m.streamProcessDataStart(0, sampleTimeMs=100)
    m.streamProcessDataStop()


def test_start_without_a_front_end(no_frontend, tmp_path):
    m = StreamMaster(startAnswer=(0, 250))
    m.streamProcessDataStart(0, str(tmp_path / "s.txt"), sampleTimeMs=100)
    assert m._pdTimer._logger is None
    m.streamProcessDataStop()


class SlowInt(int):
    """A counter whose addition lets other threads run in between, as any
    Python code may."""

    def __add__(self, other):
        time.sleep(0.002)
        return SlowInt(int(self) + other)


def test_counters_of_concurrent_streams(frontend, monkeypatch):
    monkeypatch.setattr(IoddBaseDriver, "_numStreamingActive", SlowInt(5))
    masters = [StreamMaster(address="10.0.0.%d" % i, pdInterval=60) for i in range(8)]
    barrier = threading.Barrier(len(masters))
    errors = []

    def run(m):
        try:
            barrier.wait(HANG_LIMIT)
            m.streamProcessDataStart(0, sampleTimeMs=100)
            barrier.wait(HANG_LIMIT)
            m.streamProcessDataStop()
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(m,)) for m in masters]
    run_together(threads)
    assert errors == []
    assert IoddBaseDriver._numStreamingActive == 5


def test_counters_are_read_from_the_class_at_each_change(master, monkeypatch):
    monkeypatch.setattr(IoddBaseDriver, "_numStreamingActive", 7)
    master.streamProcessDataStart(0, sampleTimeMs=100)
    assert IoddBaseDriver.numStreamingActive() == 8
    IoddBaseDriver._numStreamingActive = 20
    master.streamProcessDataStop()
    assert IoddBaseDriver.numStreamingActive() == 19
