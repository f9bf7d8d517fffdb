"""Master-side streaming of a simulated master: its limits, the start with the
framework's check of the sample time, the sampling timer and its queue, the
stop with the end marker, a tick that fails, a master removed while it
streams, and a whole stream run by the streaming framework."""

import queue
import threading
import time

import pytest

from fakes.device_driver import make_sim
from velmora.base import Brandolt

SPEC = (1, 10, 2550, 0.5)


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def drain(core):
    """What the queue gives until the end marker (included)."""
    items = []
    while not items or items[-1] is not None:
        items.append(core.parseStreamProcessDataCmd(None, False))
    return items


def stop(core):
    timer = core._pdStreamTimer
    core.streamProcessDataStopCmd()
    timer.join(5)
    assert not timer.is_alive()


@pytest.fixture
def core(master):
    return master.core


@pytest.fixture
def counted(master):
    """A device on port 0 whose process data in counts up: 01 00, 02 00, ..."""
    sim = make_sim(master, 0)
    sim.core.setReadProcessData(lambda n: (bytes([n + 1, 0]), False))
    return sim


def test_the_limits(master):
    assert master.getStreamingSpec() == SPEC and master.core.getStreamingSpec() == SPEC
    assert [type(v) for v in SPEC] == [type(v) for v in master.core.getStreamingSpec()]


@pytest.mark.parametrize("sampleTimeMs, timedSampling, answer", [
    (0, None, (1, 0)),
    (-5, None, (1, 0)),
    (5, None, (-1, 5)),
    (3000, None, (-1, 3000)),
    (100, True, (-1, 100)),
])
def test_starts_that_start_nothing(core, sampleTimeMs, timedSampling, answer):
    code, t = core.streamProcessDataStartCmd(0, sampleTimeMs, timedSampling)
    assert (code, t) == pytest.approx(answer)
    assert core._pdStreamTimer is None and core._pdStreamData is None


def test_a_sample_time_the_framework_refuses(core):
    with pytest.raises(Brandolt.DriverException, match=r"^Too low sample time \(min. is "):
        core.streamProcessDataStartCmd(0, 0.3)
    assert core._pdStreamTimer is None


def test_a_stream_runs_until_stopped_and_drains_to_its_end_marker(core, counted):
    assert core.streamProcessDataStartCmd(0) == (0, 100)
    timer = core._pdStreamTimer
    assert timer.name == "SimPdStream ('sim', 0)" and timer.interval == 0.1
    assert timer in threading.enumerate() and timer.is_alive() and core._pdPort == 0
    assert core.streamProcessDataStartCmd(1, 50) == (2, 0)        # one stream at a time
    assert core._pdStreamTimer is timer and core._pdPort == 0
    wait_for(lambda: core._pdStreamData.qsize() >= 3)
    stop(core)
    assert core._pdStreamTimer is None and core._pdPort is None
    items = drain(core)
    samples = items[:-1]
    assert len(samples) >= 3 and all(type(s) is bytearray for s in samples)
    assert samples == [bytearray([n, 0]) for n in range(1, len(samples) + 1)]
    assert core.parseStreamProcessDataCmd(None, True) is None
    with pytest.raises(queue.Empty):
        core.parseStreamProcessDataCmd(None, False)
    assert core.streamProcessDataStopCmd() is None                 # nothing runs


def test_a_fractional_sample_time_and_a_port_without_device(core):
    assert core.streamProcessDataStartCmd(3, 10.7) == (0, 10)
    assert core._pdStreamTimer.interval == 0.01
    wait_for(lambda: core._pdStreamData.qsize() >= 2)
    stop(core)
    assert set(map(bytes, drain(core)[:-1])) == {b"\x00"}


def test_collecting_before_any_start(master, core):
    assert core.parseStreamProcessDataCmd(None, False) is None
    assert master._hasData() == (False, None)


def test_a_failing_tick_is_logged_and_the_timer_goes_on(core, master, frontend):
    sim = make_sim(master, 0)
    attempts = []

    def source(n):
        attempts.append(n)
        if len(attempts) <= 2:
            raise RuntimeError("no sample %d" % len(attempts))
        return b"\x07\x00", False

    sim.core.setReadProcessData(source)
    assert core.streamProcessDataStartCmd(0, 10) == (0, 10)
    wait_for(lambda: core._pdStreamData.qsize() >= 2)
    stop(core)
    assert set(map(bytes, drain(core)[:-1])) == {b"\x07\x00"}
    failures = [line for line in frontend._logger.lines() if "raised an exception" in line]
    assert len(failures) == 2
    assert failures[0].startswith("ERROR: SimPdStream ('sim', 0) callback raised an exception")
    assert "no sample 1" in failures[0] and "no sample 2" in failures[1]


def test_a_start_without_front_end(core, counted, monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    assert core.streamProcessDataStartCmd(0, 20) == (0, 20)
    assert core._pdStreamTimer._logger is None
    wait_for(lambda: not core._pdStreamData.empty())
    stop(core)


def test_a_removed_master_ends_its_stream(sim, master, core):
    assert core.streamProcessDataStartCmd(0, 10) == (0, 10)
    timer = core._pdStreamTimer
    sim.removeSimMasterDriver("sim", True)
    timer.join(5)
    assert not timer.is_alive() and core._pdStreamTimer is None
    assert drain(core)[-1] is None
    with pytest.raises(Brandolt.DriverException, match="^Simulation master instance is invalid$"):
        core.streamProcessDataStopCmd()


def test_a_stream_of_the_framework(master, counted):
    master.connect({"activatePorts": "off"}, check=True)
    try:
        master.streamProcessDataStart(0, sampleTimeMs=10)
        assert master.isStreamingActive(0)
        names = [t.name for t in threading.enumerate()]
        assert "SimPdStream ('sim', 0)" in names
        table = master.streamProcessDataStop(0, 3)
        assert [bytes(row[1]) for row in table.rows[:3]] == [b"\x01\x00", b"\x02\x00",
                                                            b"\x03\x00"]
        assert master.core._pdStreamTimer is None and not master.isStreamingActive(0)
    finally:
        if master.isStreamingActive(0):
            master.streamProcessDataStop(0)
        master.disconnect()
