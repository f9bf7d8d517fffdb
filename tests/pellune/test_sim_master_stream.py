"""Master-side streaming of a simulated master: its limits, the start with the
framework's check of the sample time, the sampling timer and its queue, the
stop with the end marker, a tick that fails, a master removed while it
streams, and whole streams run by the streaming framework: into a file, and
into a live plot rendered by Agg."""

import contextlib
import json
import queue
import threading
import time
import weakref

import pytest

from fakes.child import run_to_end
from fakes.device_driver import make_sim
from fakes.frontend import FakeStreamIodd
from fakes.master_driver import timed_stream_held
from fakes.threads import never_free
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

SPEC = (1, 10, 2550, 0.5)


def wait_for(condition, timeout=HANG_LIMIT):
    """Waits until ``condition()`` holds; ``timeout`` only ends a hang."""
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
    timer.join(HANG_LIMIT)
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


def test_a_sample_time_beyond_a_timers_reach_is_refused_where_it_enters(master, core):
    # as every family's start refuses it, before the state is looked at: a
    # running stream does not answer (2, 0) for it
    assert core.streamProcessDataStartCmd(0) == (0, 100)
    for start in (core.streamProcessDataStartCmd, master.streamProcessDataStartCmd):
        with pytest.raises(ValueError, match=r"^sampleTimeMs 10000000000000\.0 is more than a "
                                             r"timer can wait \(at most 1e\+12\)$"):
            start(1, 1e13)
    assert core._pdPort == 0
    stop(core)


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


def failing_first(attempts, error, failed=(1, 2)):
    """A process-data source whose reads ``failed`` (counted from 1) raise
    ``error``; the others answer the read's number, 2 octets. Each read is
    kept in ``attempts``."""
    def source(n):
        attempts.append(n)
        if len(attempts) in failed:
            raise error("no sample %d" % len(attempts))
        return bytes([len(attempts), 0]), False
    return source


# the device's source is the user's code: its SystemExit costs one sample
# as a RuntimeError does, not the sampling thread
@pytest.mark.parametrize("error", [RuntimeError, SystemExit])
def test_a_failing_tick_is_logged_and_the_timer_goes_on(core, master, frontend, error):
    sim = make_sim(master, 0)
    attempts = []
    sim.core.setReadProcessData(failing_first(attempts, error))
    assert core.streamProcessDataStartCmd(0, 10) == (0, 10)
    wait_for(lambda: core._pdStreamData.qsize() >= 4)
    stop(core)
    items = drain(core)[:-1]
    # each failed read holds its sample's place in the queue, as its error
    assert [type(item) for item in items[:2]] == [error, error]
    assert [str(item) for item in items[:2]] == ["no sample 1", "no sample 2"]
    assert [bytes(item) for item in items[2:]] == [bytes([n, 0])
                                                   for n in range(3, len(items) + 1)]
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
    timer.join(HANG_LIMIT)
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


# -- whole streams ---------------------------------------------------------------

COUNTERS = ("_numStreamingActive", "_numStreamPlottingActive", "_numPlotApps")


def counters():
    return [getattr(K.IoddBaseDriver, name) for name in COUNTERS]


@pytest.fixture
def streaming(master, counted):
    """The master "sim", connected without event polling, with the counting
    device at port 0; a stream the test leaves running is stopped and the
    master disconnected afterwards."""
    master.connect({"activatePorts": "off"}, check=True)
    yield master
    if master.isStreamingActive():
        master.streamProcessDataStop()
    if master.connected():
        master.disconnect()


def held_at_the_stop(master, device, count, source, timed):
    """The stream of ``master`` (``timed``: one of timed sampling) gives
    ``count`` samples of the process-data source ``source`` (``device``'s)
    however long the test takes to call its stop, and no more.

    Master-side sampling: the device's reads from the ``count``-th on (its
    own count: from 0, the reads that gave a sample) wait until the stop has
    cancelled the master's sampling timer, whose read it is; the stop does
    so once its end marker is in the queue, so that what the master samples
    past ``count`` reaches no read of the stream. Timed sampling: the
    stream's ticks wait once it has ``count`` rows (``timed_stream_held``).

    Without: a tick before the stop gives its number of rows takes every
    sample the master has by then, and so does the stop's last read when
    the table is full before the stop (which then waits for nothing and
    sets no number)."""
    if timed:
        device.core.setReadProcessData(source)
        timed_stream_held(master, count)
        return

    def read(n):
        if n >= count:
            sampling = threading.current_thread()
            assert sampling.finished.wait(HANG_LIMIT), "no stop came to the held stream"
        return source(n)

    device.core.setReadProcessData(read)


# 10 ms: sampled by the simulated master; 5 ms (below its shortest interval):
# read by the stream timer itself
@pytest.mark.parametrize("sampleTimeMs, timed", [(10, False), (5, True)])
@pytest.mark.parametrize("error", [RuntimeError, SystemExit])
def test_every_failed_sample_is_counted(streaming, counted, sampleTimeMs, timed, error):
    attempts = []
    source = failing_first(attempts, error, failed=(2, 3, 4))
    # five samples (the device counts the reads that gave one), three failed
    # reads among them
    held_at_the_stop(streaming, counted, 5, source, timed)
    with pytest.warns(UserWarning) if timed else contextlib.nullcontext():
        streaming.streamProcessDataStart(0, sampleTimeMs=sampleTimeMs)
        assert streaming._pdTimedReading is timed
        table = streaming.streamProcessDataStop(0, 5)
    assert [bytes(row[1]) for row in table.rows] == [bytes([n, 0]) for n in (1, 5, 6, 7, 8)]
    assert streaming.streamProcessDataGetNumErrors() == 3


# 10 ms: sampled by the simulated master; 5 ms (below its shortest interval):
# read by the stream timer itself
@pytest.mark.parametrize("sampleTimeMs, timed", [(10, False), (5, True)])
def test_twenty_samples_into_a_file(streaming, counted, tmp_path, sampleTimeMs, timed):
    held_at_the_stop(streaming, counted, 20, lambda n: (bytes([n + 1, 0]), False), timed)
    before = counters()
    path = tmp_path / "stream.tsv"
    streaming.streamProcessDataStart(0, str(path), sampleTimeMs)
    assert streaming._pdTimedReading is timed
    assert counters() == [before[0] + 1] + before[1:]
    table = streaming.streamProcessDataStop(0, 20)
    # every sample once and in order, in the table and in the file
    assert [bytes(row[1]) for row in table.rows] == [bytes([n, 0]) for n in range(1, 21)]
    assert path.read_bytes().split(b"\r\n") == \
        [b"time\tPD (bytes)"] + [b"\t%02X 00" % n for n in range(1, 21)] + [b""]
    assert len(path.read_text().splitlines()) == 21
    assert counters() == before and not streaming.isStreamingActive()
    assert streaming._pdFile is None and streaming.core._pdStreamTimer is None
    with pytest.raises(Brandolt.QuenlixException) as e:
        streaming.streamProcessDataStop(0)
    assert str(e.value) == "Process data streaming not started. Please start first."
    assert counters() == before and streaming.getStreamTable() is table


@pytest.mark.parametrize("sampleTimeMs, decoded", [(10, False), (5, False), (10, True)],
                         ids=["master-side", "timed", "decoded records"])
def test_a_dropped_stream_table_is_freed_at_once(streaming, no_collector, sampleTimeMs, decoded):
    """A program streaming in segments drops each segment's table: freed with
    its last reference, not left for a full collection (its rows are not
    tracked by the collector and would never bring one nearer)."""
    iodd = None
    if decoded:
        iodd = FakeStreamIodd(FakeStreamIodd.record({"count": "UIntegerT", "spare": "UIntegerT"}),
                              lambda pd: {"count": pd[0], "spare": pd[1]})
    streaming.streamProcessDataStart(0, sampleTimeMs=sampleTimeMs, iodd=iodd)
    table = streaming.streamProcessDataStop(0, 3)
    assert table.isDict is decoded
    ref = weakref.ref(table)
    # the next segment: the master holds its table now, not the last one
    streaming.streamProcessDataStart(0, sampleTimeMs=sampleTimeMs, iodd=iodd)
    del table
    assert ref() is None
    streaming.streamProcessDataStop()


def test_a_live_plot_of_the_stream_rendered_into_a_png(streaming, counted, qt_app, plot_state,
                                                       tmp_path):
    import matplotlib.image
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    # sample n counts n + 1 in its first two octets
    counted.core.setReadProcessData(lambda n: ((n + 1).to_bytes(2, "big") + b"\0", False))
    fed = []
    fields = {"count": "UIntegerT", "spare": "UIntegerT"}
    iodd = FakeStreamIodd(FakeStreamIodd.record(fields),
                          lambda pd: {"count": int.from_bytes(pd[:2], "big"), "spare": pd[2]})
    K.IoddBaseDriver.setPlotBackend("PySide6")  # Qt's offscreen platform
    figure = Figure()
    FigureCanvasAgg(figure)
    before = counters()
    # the call-back of a read comes after its samples went to the plots
    streaming.streamProcessDataStart(0, iodd=iodd, plot=figure, sampleTimeMs=10,
                                     callback=lambda columns: fed.extend(columns["count"]))
    assert counters() == [before[0] + 1, before[1] + 1, before[2]]
    wait_for(lambda: len(fed) >= 20)
    streaming._updatePlots()
    path = tmp_path / "stream.png"
    figure.savefig(path)
    rows = len(streaming.streamProcessDataStop().rows)
    assert counters() == before

    # one axes per field, each with its line
    lines = [spec[0] for spec in streaming._pdPlot]
    assert [ax.get_title() for ax in figure.axes] == list(fields)
    assert [line.axes for line in lines] == figure.axes
    # every sample of the table plotted in order, those the ticks read while
    # the test's refresh drew too
    index, count = (list(values) for values in lines[0].get_data())
    assert rows >= 20 and count == index == list(range(1, rows + 1))
    assert set(lines[1].get_ydata()) == {0}
    image = matplotlib.image.imread(path)
    width, height = figure.get_size_inches() * figure.dpi
    assert image.shape[:2] == (round(height), round(width))


# -- a stream stopped from inside itself ------------------------------------------

# 10 ms: sampled by the simulated master (the stop from the stream's own tick
# reads what the master still buffers); 5 ms: read by the stream timer itself
@pytest.mark.parametrize("sampleTimeMs, timed", [(10, False), (5, True)],
                         ids=["master-side", "timed"])
@pytest.mark.parametrize("where", ["call-back", "decoder"])
@pytest.mark.parametrize("how", ["streamProcessDataStop", "disconnect"])
def test_a_stream_stopped_from_its_own_call_back_or_decoder(streaming, tmp_path, sampleTimeMs,
                                                            timed, where, how):
    """As from any other thread: no wait for the lock its own tick holds,
    the samples the master still buffers read into the table and the file,
    each sample once and in order."""
    core = streaming.core
    outcome, seen = [], []

    def stop_here():
        if outcome:
            return
        if not timed:
            # samples that no tick has read wait in the master's buffer
            wait_for(lambda: core._pdStreamData.qsize() >= 2)
        seen.append(len(streaming.getStreamTable()))
        try:
            outcome.append(getattr(streaming, how)(*((0,) if how == "streamProcessDataStop"
                                                     else ())))
        except Exception as e:
            outcome.append(e)

    def decode(pd):
        if where == "decoder":
            stop_here()
        return pd[0]

    calls = []

    def callback(columns):
        calls.append(list(columns["value"]))
        if where == "call-back":
            stop_here()

    path = tmp_path / "stream.tsv"
    streaming.streamProcessDataStart(0, str(path), sampleTimeMs, callback=callback,
                                     iodd=FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"),
                                                         decode))
    timer = streaming._pdTimer
    wait_for(lambda: outcome)
    timer.join(HANG_LIMIT)
    assert not timer.is_alive() and not streaming.isStreamingActive()
    assert not isinstance(outcome[0], Exception), outcome[0]
    assert streaming.connected() is (how != "disconnect")
    table = streaming.getStreamTable()
    rows = [row[1] for row in table.rows]
    assert rows == list(range(1, len(rows) + 1))
    if not timed and (where, how) != ("decoder", "disconnect"):
        assert len(rows) >= seen[0] + 2
    elif not timed:
        # the master went with the stop: the read ends with the decoded sample
        assert len(rows) == seen[0] + 1
    # the call-back is not called inside itself: it has what the ticks read
    assert [v for c in calls for v in c] == rows[:len([v for c in calls for v in c])]
    assert path.read_text().count("\n") == len(rows) + 1
    if how == "disconnect":
        streaming.connect({"activatePorts": "off"}, check=True)



# In a child process: where the call-back's stop waited for the stop that
# runs it, the stopping thread would hang with the master's lock.
CALLED_BACK_STOP = """
    import json, os, threading
    from velmora.base import Brandolt
    from velmora.base import _Korvane  # its set-up makes the global statistics
    from velmora.base import _Pellune as P
    from fakes.device_driver import make_sim
    from fakes.frontend import FakeMain, FakeStreamIodd

    Brandolt.CommonDriverManager.iodd = FakeMain()
    master = P.SimBaseDriver().getMaster("sim")
    master.connect({"activatePorts": "off"}, check=True)
    make_sim(master, 0).core.setReadProcessData(lambda n: (bytes([n + 1, 0]), False))
    inner = []

    def callback(columns):
        table = master.streamProcessDataStop(0)
        inner.append([list(columns["value"]), [row[1] for row in table.rows]])

    master.streamProcessDataStart(0, sampleTimeMs=2550, callback=callback,
                                  iodd=FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"),
                                                      lambda pd: pd[0]))
    for n in (1, 2):  # waiting for the last read; no tick comes before the stop
        master.core._pdStreamData.put(bytearray([n, 0]))
    outer = []
    stopper = threading.Thread(target=lambda: outer.append(master.streamProcessDataStop(0)),
                               daemon=True)
    stopper.start()
    stopper.join(ARRIVAL_LIMIT)  # only a hang runs it out
    print(json.dumps({"outer": [[row[1] for row in t.rows] for t in outer], "inner": inner,
                      "streaming": master.isStreamingActive()}), flush=True)
    os._exit(0)
"""


def test_a_stop_called_back_from_its_own_last_read_returns_the_table():
    """The call-back that the stop's last read calls (in the stopping
    thread) stops the stream again: that call returns the table at once
    instead of waiting for the stop that runs it."""
    done = run_to_end(CALLED_BACK_STOP, end_pause=0)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "outer": [[1, 2]], "inner": [[[1, 2], [1, 2]]], "streaming": False}


# -- a stream ended from two places, under a lock that does not come, after a cable
# pull ---------------------------------------------------------------------------------

def test_a_stop_from_another_thread_and_one_from_the_call_back_at_once(streaming, counted):
    """The other thread's stop holds the master's lock and waits for the
    running tick, whose call-back stops the stream too: the call-back's stop
    leaves the ending to the other one and returns the table at once, and
    that stop reads what the master still buffers, without an error."""
    core = streaming.core
    inside, outcome, seen = threading.Event(), [], []

    def callback(columns):
        if inside.is_set():
            return
        # samples that no tick has read wait in the master's buffer
        wait_for(lambda: core._pdStreamData.qsize() >= 2)
        seen.append(len(streaming.getStreamTable()))
        inside.set()
        # the other stop has begun: it holds the lock and has ended the ticks
        wait_for(lambda: streaming._pdTimer is None or streaming._pdTimer.finished.is_set())
        try:
            outcome.append(streaming.streamProcessDataStop(0))
        except Exception as e:
            outcome.append(e)

    streaming.streamProcessDataStart(0, sampleTimeMs=10, callback=callback)
    timer = streaming._pdTimer
    assert inside.wait(HANG_LIMIT)
    table = streaming.streamProcessDataStop(0)
    timer.join(HANG_LIMIT)
    assert outcome == [table] and not streaming.isStreamingActive()
    rows = [bytes(row[1]) for row in table.rows]
    assert rows == [bytes([n, 0]) for n in range(1, len(rows) + 1)]
    assert len(rows) >= seen[0] + 2


@pytest.mark.parametrize("what", ["device disconnect", "close"])
def test_an_end_while_a_device_streams_keeps_the_bound(sim, streaming, counted, what):
    """The device's disconnect, or the close, waits for the master's lock at
    most the simulator's bound in all (the disconnect's steps, the stream's
    stop): past it the time-out, the master and the device stay connected
    and the stream still counts as running (after the close without its
    timer, which would keep the interpreter waiting); a second try ends
    them."""
    end = counted.disconnect if what == "device disconnect" else sim.close
    counted.connect()
    counted.streamProcessDataStart(sampleTimeMs=10)
    stream = streaming._pdTimer
    with never_free(streaming) as never, \
            pytest.raises(Brandolt.DriverException,
                          match="^Sim sim: time-out waiting for the lock$"):
        end()
    assert never.bounds and sum(never.bounds) <= 5.0
    assert streaming.connected() and counted.connected() and counted.isValid()
    assert streaming.isStreamingActive()
    if what == "close":
        stream.join(HANG_LIMIT)
        assert not stream.is_alive()
    end()
    assert not counted.connected() and not streaming.isStreamingActive()


def test_a_device_pulled_out_while_it_streams_ends_its_own_stream(streaming, counted):
    """After a cable pull (unplug by force) the driver is connected without a
    master; the stream of its port runs on at the master it left, and the
    driver still asks and stops it there."""
    counted.connect()
    counted.streamProcessDataStart(sampleTimeMs=10)
    wait_for(lambda: len(streaming.getStreamTable()) >= 3)
    counted.unplug(force=True)
    assert counted.master is None and counted.connected()
    assert counted.isStreamingActive() is True
    assert counted.streamProcessDataGetNumErrors() == streaming.streamProcessDataGetNumErrors()
    assert counted.streamProcessDataEstimatedTime() == 0
    table = counted.streamProcessDataStop()
    assert table is streaming.getStreamTable() is counted.getStreamTable()
    assert not streaming.isStreamingActive() and counted.isStreamingActive() is False
    # its port's IO-Link state cannot be asked of a master it no longer has
    with pytest.raises(Brandolt.CommunicationFailedError):
        counted.hasIolink()
    counted.disconnect()


def test_a_decoder_that_stops_its_stream_and_then_raises_leaves_the_file_closed(streaming,
                                                                                tmp_path):
    stopped = []

    def decode(pd):
        if pd[0] == 3 and not stopped:
            stopped.append(streaming.streamProcessDataStop(0))
            raise ValueError("no value")
        return pd[0]

    path = tmp_path / "stream.tsv"
    streaming.streamProcessDataStart(0, str(path), 10,
                                     iodd=FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"),
                                                         decode))
    file, timer = streaming._pdFile, streaming._pdTimer
    with pytest.warns(UserWarning, match="no value"):
        wait_for(lambda: stopped)
        timer.join(HANG_LIMIT)
    assert not timer.is_alive() and not streaming.isStreamingActive()
    assert file.closed
    assert path.read_text().splitlines()[1:] == ["\t1", "\t2"]


@pytest.mark.parametrize("port, sampleTimeMs", [(3, 2550), (0, 10)])
def test_a_stop_that_returns_leaves_no_thread_of_its_stream(master, core, port, sampleTimeMs):
    """A tick running when the stop comes holds the stop until it has ended:
    the source of the device answers only once the stop has begun (the
    stream state is cleared), so a stop that did not wait for its thread
    would return while the tick still runs."""
    sim = make_sim(master, port)
    ticking = threading.Event()

    def source(n):
        ticking.set()
        deadline = time.monotonic() + HANG_LIMIT
        while core._pdStreamTimer is not None and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # the stop has begun: the tick ends a little later
        return bytes(2), False

    sim.core.setReadProcessData(source)
    assert core.streamProcessDataStartCmd(port, sampleTimeMs)[0] == 0
    if sampleTimeMs == 10:
        assert ticking.wait(HANG_LIMIT)
    core.streamProcessDataStopCmd()
    assert [t.name for t in threading.enumerate() if t.name.startswith("SimPdStream")] == []
