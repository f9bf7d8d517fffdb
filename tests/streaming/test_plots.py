"""Live plots of a stream, on the scripted fake master: the plot argument
turned into figures, axes and lines; the feeding of each batch with its
point limit and text categories; the refresh that draws the newest
snapshot; the refresh timers of pyplot windows (animation), Qt frames
(QTimer, on Qt's offscreen platform) and Tk frames (on a virtual X display,
where Xvfb is installed); and an Agg rendering into a PNG."""

import datetime
import threading

import matplotlib
import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base._KorvaneBase import IoddBaseDriver as B
from velmora.base._KorvaneBase import IoddMasterDriver as M
from velmora.base._KorvaneBase import PlotBackendEnum as P

from fakes.frontend import FakeStreamIodd
from fakes.threads import value_or_error
from peers.scripted import HANG_LIMIT
from streaming.conftest import START

FIELDS = {"temp": "IntegerT", "state": "StringT", "flow": "Float32T"}


def record_iodd(fields=FIELDS):
    """A device whose input process data is a record of ``fields``; sample i
    decodes to temp i, state "A" or "B" (even or odd i), flow i / 2, any
    further field i."""
    def decode(pd):
        i = int.from_bytes(pd, "big")
        return {name: {"state": "AB"[i % 2], "flow": i / 2}.get(name, i) for name in fields}
    return FakeStreamIodd(FakeStreamIodd.record(fields), decode)


def sample(i):
    return bytearray(i.to_bytes(2, "big"))


def feed(master, *batches):
    """Each batch of samples read as one tick reads them; samples count on."""
    first = len(master._pdTable or [])
    for size in batches:
        master.push(*(sample(i) for i in range(first, first + size)))
        assert master.readStreamProcessData() == size
        first += size


def data(line):
    return list(line.get_xdata()), list(line.get_ydata())


@pytest.fixture
def figure():
    """A figure of no GUI, drawn by Agg."""
    fig = Figure()
    FigureCanvasAgg(fig)
    return fig


pytestmark = [
    pytest.mark.usefixtures("qt_plots"),
    # a stream stopped before its window was ever drawn drops an animation
    # that never ran, which matplotlib remarks on
    pytest.mark.filterwarnings("ignore:Animation was deleted without rendering"),
]


# -- set-up ---------------------------------------------------------------------
def test_plot_true_on_a_record_device_gives_one_axes_per_field(master):
    plotting, apps = B._numStreamPlottingActive, B._numPlotApps
    master.streamProcessDataStart(0, iodd=record_iodd(), plot=True)
    lines = [spec[0] for spec in master._pdPlot]
    fig = lines[0].figure
    assert [spec[1:] for spec in master._pdPlot] == [["index", name] for name in FIELDS]
    assert [line.axes for line in lines] == fig.axes and len(fig.axes) == 3
    assert [ax.get_subplotspec().get_geometry() for ax in fig.axes] == \
        [(3, 1, 0, 0), (3, 1, 1, 1), (3, 1, 2, 2)]
    assert [ax.get_title() for ax in fig.axes] == list(FIELDS)
    assert {ax.get_xlabel() for ax in fig.axes} == {"index"}
    assert fig.get_layout_engine().__class__.__name__ == "ConstrainedLayoutEngine"
    assert isinstance(master._plotUpdateTimer, K.FuncAnimation)
    # counted once for the stream; a plot in a window of its own is no GUI app
    assert (B._numStreamPlottingActive, B._numPlotApps) == (plotting + 1, apps)
    assert set(master._plotQueues) == set(lines)
    master.streamProcessDataStop()
    assert master._plotUpdateTimer is None and master._plotQueues == {}
    assert B._numStreamPlottingActive == plotting


def test_point_limit_after_two_batches(master):
    master.streamProcessDataStart(0, iodd=record_iodd(), plot=[[None, "index", "value", 100]])
    feed(master, 60, 70)
    master._updatePlots()
    temp, state, flow = (spec[0] for spec in master._pdPlot)
    assert data(temp) == (list(range(31, 131)), list(range(30, 130)))
    assert data(state)[1] == [0, 1] * 50 and master._plotCategories[state] == ["A", "B"]
    assert data(flow)[1] == [i / 2 for i in range(30, 130)]
    assert [t.get_text() for t in state.axes.get_yticklabels()] == ["A", "B"]
    master.streamProcessDataStop()


@pytest.mark.parametrize("names, maxRows, geometry", [
    (["a", "b", "c"], 2, (2, 2)),
    (["a", "b", "c", "d", "e"], 2, (2, 3)),
    (["a", "b", "c"], None, (3, 1)),
    (["a", "b", "c"], 5, (3, 1)),
])
def test_subplot_grid_of_a_record(master, names, maxRows, geometry):
    iodd = record_iodd(dict.fromkeys(names, "IntegerT"))
    master.streamProcessDataStart(0, iodd=iodd, plot=names, maxPlotRows=maxRows)
    axes = [spec[0].axes for spec in master._pdPlot]
    assert [ax.get_subplotspec().get_geometry() for ax in axes] == \
        [geometry + (i, i) for i in range(len(names))]
    assert [ax.get_title() for ax in axes] == names
    master.streamProcessDataStop()


def test_splitting_into_an_axes_of_the_caller(master, figure):
    ax = figure.add_subplot()
    master.streamProcessDataStart(0, iodd=record_iodd(), plot=ax)
    assert [spec[0].axes for spec in master._pdPlot] == [ax, ax, ax]
    assert [spec[2] for spec in master._pdPlot] == list(FIELDS)
    master.streamProcessDataStop()


TAIL_BLANK = "x" * 40 + "abcde fghijklmnopqrs"
TAIL_NONE = "y" * 40 + "abcdefghijklmnopqrst"


@pytest.mark.parametrize("name, title", [
    (TAIL_BLANK, "x" * 40 + "..." + "fghijklmnopqrs"),
    ("z" * 40 + "abcde_fghijklmnopqrs", "z" * 40 + "..." + "fghijklmnopqrs"),
    (TAIL_NONE, "y" * 34 + "..." + "abcdefghijklmnopqrst"),
    ("w" * 40 + " bcdefghijklmnopqrst", "w" * 34 + "..." + " bcdefghijklmnopqrst"),
    ("v" * 57, "v" * 57),
])
def test_titles_shortened_to_57(master, figure, name, title):
    master.streamProcessDataStart(0, iodd=record_iodd({name: "IntegerT", "b": "IntegerT"}),
                                  plot=[[figure, "index", name]])
    assert figure.axes[0].get_title() == title and len(title) == 57
    master.streamProcessDataStop()


@pytest.mark.parametrize("x, label, formatter", [
    ("index", "index", None),
    ("time", "time", M._timeFormat),
    ("minutes", "minutes", M._minutesFormat),
    ("seconds", "seconds", None),
    (None, "", None),
])
def test_axes_of_a_single_value(master, figure, x, label, formatter):
    master.streamProcessDataStart(0, plot=[[figure, x, "value"]])
    ax = figure.axes[0]
    assert ax.get_title() == "" and ax.get_xlabel() == label
    if formatter is not None:
        assert ax.xaxis.get_major_formatter().func is formatter
    line = master._pdPlot[0][0]
    assert line.get_linestyle() == "-" and line.get_marker() == "."
    assert np.isnan(data(line)[0]).all()
    master.streamProcessDataStop()


@pytest.mark.parametrize("limit, xlim, auto", [(100, (1, 100), False), (0, None, True)])
def test_x_limits_of_a_point_axis(master, figure, limit, xlim, auto):
    master.streamProcessDataStart(0, plot=[[figure, None, "value", limit]])
    ax = figure.axes[0]
    assert ax.get_autoscalex_on() is auto
    if xlim:
        assert ax.get_xlim() == xlim
    master.streamProcessDataStop()


def test_figure_by_number_is_reused_and_cleared(master):
    plt = K.plt
    old = plt.figure(3).add_subplot()
    master.streamProcessDataStart(0, plot=3)
    fig = plt.figure(3)
    assert master._pdPlot[0][0].figure is fig and old not in fig.axes and len(fig.axes) == 1
    master.streamProcessDataStop()


def test_the_callers_specification_stays_as_given(master, figure):
    spec = (figure, "index", "value")
    plot = [spec]
    master.streamProcessDataStart(0, plot=plot)
    assert plot == [spec] and isinstance(master._pdPlot[0], list)
    assert master._pdPlot[0][0].figure is figure
    master.streamProcessDataStop()
    master.streamProcessDataStart(0, plot=plot)
    assert len(figure.axes) == 1 and len(figure.axes[0].lines) == 1
    master.streamProcessDataStop()


@pytest.mark.parametrize("plot, text", [
    ([["nothing", "index", "value"]], "Invalid plot target: 'nothing'"),
    ([[None, "index"]], "Plot specification needs a target, an x-data name and a y-data name: "
                        "[None, 'index']"),
    (object, "Invalid plot specification: <class 'object'>"),
])
def test_unusable_plot_arguments(master, plot, text):
    with pytest.raises(ValueError) as err:
        master.streamProcessDataStart(0, plot=plot)
    assert str(err.value) == text
    # refused before the master is asked for anything beyond its connection
    assert not master.isStreamingActive()
    assert master.calls in ([], [("_checkRefreshConnection",)])


# -- feeding ----------------------------------------------------------------------
def values(first, last):
    return list(range(first, last + 1))


@pytest.mark.parametrize("x, limit, batches, expected_x, expected_y", [
    ("index", 100, [10] * 12, values(21, 120), values(20, 119)),
    ("index", 100, [30, 150], values(81, 180), values(80, 179)),
    (None, 100, [100, 100, 50], values(1, 100), values(150, 249)),
    ("index", 0, [3], [1, 2, 3], [0, 1, 2]),
    ("index", 0, [3, 2], [1, 2, 3, 4, 5], [0, 1, 2, 3, 4]),
    (list(range(1000, 1300)), 100, [60, 70], values(1000, 1099), values(30, 129)),
    (list(range(1000, 1300)), 0, [60, 70], values(1000, 1129), values(0, 129)),
])
def test_feeding(master, figure, x, limit, batches, expected_x, expected_y):
    master.streamProcessDataStart(0, plot=[[figure, x, "value", limit]])
    line = master._pdPlot[0][0]
    for size in batches:
        feed(master, size)
        master._updatePlots()
        assert len(line.get_xdata()) == len(line.get_ydata()) <= (limit or 1000)
    assert data(line) == (expected_x, expected_y)
    master.streamProcessDataStop()


def test_batches_between_refreshes_keep_one_snapshot(master, figure):
    master.streamProcessDataStart(0, plot=[[figure, "index", "value", 5]])
    line = master._pdPlot[0][0]
    feed(master, 3, 1, 4)
    assert len(master._plotQueues[line]) == 1
    master._updatePlots()
    assert data(line) == (values(4, 8), values(3, 7))
    master.streamProcessDataStop()


@pytest.mark.parametrize("x, expected", [
    ("seconds", [0.1, 0.2, 0.3]),
    ("minutes", [0.1, 0.2, 0.3]),
    ("time", [START.timestamp() + d for d in (0.1, 0.2, 0.3)]),
])
def test_time_axes(master, figure, clock, x, expected):
    master.streamProcessDataStart(0, plot=[[figure, x, "value"]], sampleTimeMs=100)
    feed(master, 3)
    master._updatePlots()
    assert data(master._pdPlot[0][0])[0] == pytest.approx(expected)
    master.streamProcessDataStop()


def test_text_values_become_categories(master, figure):
    texts = iter("BABA")
    iodd = FakeStreamIodd(FakeStreamIodd.single("state", "StringT"), lambda pd: next(texts))
    master.streamProcessDataStart(0, iodd=iodd, plot=[[figure, "index", "value"]])
    line = master._pdPlot[0][0]
    feed(master, 3)
    master._updatePlots()
    assert data(line)[1] == [0, 1, 0] and master._plotCategories[line] == ["B", "A"]
    feed(master, 1)
    master._updatePlots()
    assert data(line)[1] == [0, 1, 0, 1] and master._plotCategories[line] == ["B", "A"]
    ax = line.axes
    assert list(ax.get_yticks()) == [0, 1]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["B", "A"]
    master.streamProcessDataStop()


def test_unsplit_record_fails_every_batch(master, figure, frontend):
    iodd = record_iodd()
    master.streamProcessDataStart(0, iodd=iodd, plot=[[figure, "index", "value"],
                                                       [figure, "index", "temp"]])
    master.push(sample(1))
    with pytest.raises(KeyError, match="value"):
        master.readStreamProcessData()
    assert master._plotDataAvail is False and not master._plotMutex.locked()
    master.streamProcessDataStop()


# -- refresh ----------------------------------------------------------------------
def test_refresh_before_data_and_with_empty_queues(master, figure):
    master.streamProcessDataStart(0, plot=[[figure, "index", "value"],
                                           [figure, "index", "value"]])
    first, second = (spec[0] for spec in master._pdPlot)
    master._updatePlots()
    assert np.isnan(data(first)[1]).all()
    feed(master, 2)
    master._plotQueues[second].clear()
    master._updatePlots(7)
    assert data(first) == ([1, 2], [0, 1]) and np.isnan(data(second)[1]).all()
    master._updatePlots()
    assert data(first) == ([1, 2], [0, 1])
    master.streamProcessDataStop()


def test_every_figure_of_the_lines_is_redrawn(master, monkeypatch):
    figures = [Figure(), Figure()]
    for fig in figures:
        FigureCanvasAgg(fig)
    master.streamProcessDataStart(0, plot=[[figures[0], "index", "value"],
                                           [figures[1], "index", "value"],
                                           [figures[0], "index", "value"]])
    drawn = []
    for fig in figures:
        monkeypatch.setattr(fig.canvas, "draw_idle", lambda fig=fig: drawn.append(fig))
    feed(master, 1)
    master._updatePlots()
    assert drawn == figures
    master.streamProcessDataStop()


def test_a_refresh_from_within_a_refresh_returns_at_once(master, figure, monkeypatch):
    master.streamProcessDataStart(0, plot=[[figure, "index", "value"]])
    feed(master, 2)
    nested = []

    def flush_events():
        nested.append(master._plotCbAct)
        master._updatePlots()
        nested.append(master._plotCbAct)

    monkeypatch.setattr(figure.canvas, "flush_events", flush_events)
    worker = threading.Thread(target=master._updatePlots)
    worker.start()
    worker.join(HANG_LIMIT)
    assert not worker.is_alive() and nested == [True, True]
    assert master._plotCbAct is False and not master._plotMutex.locked()
    master.streamProcessDataStop()


def test_failed_drawing_is_a_warning(master, figure, frontend, monkeypatch):
    master.streamProcessDataStart(0, plot=[[figure, "index", "value"]])

    def draw_idle():
        raise RuntimeError("no canvas")

    monkeypatch.setattr(figure.canvas, "draw_idle", draw_idle)
    feed(master, 2)
    master._updatePlots()
    assert data(master._pdPlot[0][0]) == ([1, 2], [0, 1])
    assert ("warning", "Failed to update plot drawing: no canvas") in frontend._logger.calls
    master.streamProcessDataStop()


def test_failed_line_update_is_raised_after_the_clean_up(master, figure, monkeypatch):
    master.streamProcessDataStart(0, plot=[[figure, "index", "value"]])
    line = master._pdPlot[0][0]

    def set_data(*args):
        raise RuntimeError("bad data")

    monkeypatch.setattr(line, "set_data", set_data)
    feed(master, 2)
    with pytest.raises(RuntimeError, match="bad data"):
        master._updatePlots()
    assert master._plotCbAct is False and not master._plotMutex.locked()
    master.streamProcessDataStop()


def test_stopping_the_refresh_twice(master, figure):
    master.streamProcessDataStart(0, plot=[[figure, "index", "value"]])
    animation = master._plotUpdateTimer
    master._stopPlotUpdateTimer()
    assert master._plotUpdateTimer is None and animation.event_source is not None
    master._stopPlotUpdateTimer()
    master.streamProcessDataStop()


def test_change_of_back_end_refused_while_a_stream_plots(master, figure):
    master.streamProcessDataStart(0, plot=figure)
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Cannot change plot backend while plots are active$"):
        B.setPlotBackend("Tk")
    B.setPlotBackend("PySide6")
    master.streamProcessDataStop()
    B.setPlotBackend("auto")
    assert B.getPlotBackend() is P.AUTO


# -- the last refresh ----------------------------------------------------------------
# The plot targets of each refresh: a pyplot window and a figure of the caller
# (a matplotlib animation, on Qt and on Agg), a Qt frame (a Qt timer), a Tk
# frame (Tk's after).
TARGETS = ["pyplot window", "figure of the caller", "Qt frame", "Tk frame"]


def plot_target(request, kind):
    """A plot target of ``kind``, its back end selected."""
    if kind == "pyplot window":
        return True
    if kind == "figure of the caller":
        return request.getfixturevalue("figure")
    if kind == "Qt frame":
        from PySide6 import QtWidgets

        return QtWidgets.QFrame()
    # The Tk root first: it skips where there is no tkinter or no display.
    root = request.getfixturevalue("tk_root")
    import tkinter

    frame = tkinter.Frame(root)
    B.setPlotBackend("Tk")
    return frame


def start_and_leave_to_the_stop(master, plot, drawn=40, last=25):
    """A record stream plotting into ``plot``: ``drawn`` samples read by the
    timer and drawn by a refresh, ``last`` more that only the stop's final
    read takes."""
    master.streamProcessDataStart(0, iodd=record_iodd(), plot=plot, sampleTimeMs=10)
    feed(master, drawn)
    master._updatePlots()
    master.push(*(sample(i) for i in range(drawn, drawn + last)))


def assert_plots_show(master, rows, limit=0):
    """The lines of a record stream show the table's ``rows`` in order (the
    last ``limit`` of them under a point limit)."""
    first = max(len(rows) - limit, 0) if limit else 0
    shown = rows[first:]
    temp, state, flow = (spec[0] for spec in master._pdPlot)
    assert data(temp) == (list(range(first + 1, len(rows) + 1)), [row[1] for row in shown])
    assert data(state)[1] == [i % 2 for i in range(first, len(rows))]
    assert data(flow)[1] == [row[3] for row in shown]


@pytest.mark.parametrize("kind", TARGETS)
def test_a_stop_draws_what_its_final_read_took(request, master, kind):
    """The stop's final read comes after the last regular refresh: the stop,
    made in the refresh's thread, gives it one last round before it returns,
    so a plot saved right after the stop shows every row of the table. The
    refresh ends with that round."""
    start_and_leave_to_the_stop(master, plot_target(request, kind))
    rows = master.streamProcessDataStop().rows
    assert len(rows) == 65
    assert_plots_show(master, rows)
    assert master._plotUpdateTimer is None and master._plotQueues == {}


def test_a_stop_in_another_thread_leaves_the_last_round_to_the_refresh(master):
    """Drawing belongs to the GUI's thread: a stop made in another thread (a
    call-back's, a disconnect's) leaves the final read's samples to the
    refresh's next tick, which draws them and then stops."""
    from PySide6 import QtWidgets

    start_and_leave_to_the_stop(master, QtWidgets.QFrame())
    timer = master._plotUpdateTimer
    stopper = threading.Thread(target=master.streamProcessDataStop)
    stopper.start()
    stopper.join(HANG_LIMIT)
    assert not stopper.is_alive() and len(master._pdTable) == 65
    assert len(master._pdPlot[0][0].get_xdata()) == 40 and timer.isActive()
    for _ in range(100):   # Qt's events, the refresh's tick among them
        if not timer.isActive():
            break
        B.sleep(0.1)
    assert not timer.isActive()
    assert_plots_show(master, master._pdTable.rows)
    assert master._plotUpdateTimer is None and master._plotQueues == {}


def read_while_the_refresh_draws(master, canvas, size, monkeypatch):
    """At the next refresh, a tick of another thread reads ``size`` samples
    while the refresh draws into ``canvas`` (its ``flush_events``): the
    refresh holds the plots' lock until that read has returned, longer than
    the read waits for it, as a refresh that draws slowly on a loaded
    machine does. Answers what the tick's read came to, once it has come."""
    came = []

    def read():
        master.push(*(sample(i) for i in range(len(master._pdTable), len(master._pdTable) + size)))
        return master.readStreamProcessData()

    def flush_events():
        if not came:
            tick = threading.Thread(target=lambda: came.append(value_or_error(read)))
            tick.start()
            tick.join(HANG_LIMIT)
            assert came, "the tick's read did not return"

    monkeypatch.setattr(canvas, "flush_events", flush_events)
    return came


@pytest.mark.parametrize("then, limit", [
    ("nothing", 0),
    ("a tick", 0),
    ("a tick", 30),
    ("the stop's final read", 0),
    ("the stop's final read", 30),
])
def test_a_batch_read_while_the_refresh_draws_is_drawn_after_it(
        master, figure, frontend, monkeypatch, then, limit):
    """A tick that cannot wait for the plots' lock as long as a refresh
    draws leaves its batch to whoever holds the lock next: the next tick's
    batch comes after it, and the stop's last refresh draws every row of the
    table, whatever came after that batch, in order and within the point
    limit."""
    master.streamProcessDataStart(0, iodd=record_iodd(), sampleTimeMs=10,
                                  plot=[[figure, "index", "value", limit]])
    feed(master, 20)
    came = read_while_the_refresh_draws(master, figure.canvas, 15, monkeypatch)
    master._updatePlots()
    assert came == [15] and len(master._pdTable) == 35
    # the tick gave up on the lock: what it read is not on the lines yet
    assert ("debugSendRecv", "Stream plot failed to get lock: " + master.address) \
        in frontend._logger.calls
    assert len(master._pdPlot[0][0].get_xdata()) == 20
    if then == "a tick":
        feed(master, 10)
        master._updatePlots()
        assert_plots_show(master, master._pdTable.rows, limit)
    elif then == "the stop's final read":
        master.push(*(sample(i) for i in range(35, 45)))
    rows = master.streamProcessDataStop().rows
    assert len(rows) == (35 if then == "nothing" else 45)
    assert_plots_show(master, rows, limit)
    assert master._plotUpdateTimer is None and master._plotQueues == {}


def test_a_batch_left_from_a_stream_is_not_drawn_into_the_next(master, figure, monkeypatch):
    """A batch of a stream stopped in another thread, whose last refresh
    never came, is none of the next stream's: a refresh before that
    stream's first batch draws nothing, and its lines hold its own samples
    only."""
    master.streamProcessDataStart(0, iodd=record_iodd(), plot=figure)
    feed(master, 20)
    came = read_while_the_refresh_draws(master, figure.canvas, 15, monkeypatch)
    master._updatePlots()
    assert came == [15]
    stopper = threading.Thread(target=master.streamProcessDataStop)
    stopper.start()
    stopper.join(HANG_LIMIT)
    assert not stopper.is_alive() and not master.isStreamingActive()
    master.streamProcessDataStart(0, iodd=record_iodd(), plot=figure)
    master._updatePlots()
    assert all(np.isnan(data(spec[0])[1]).all() for spec in master._pdPlot)
    feed(master, 3)
    master._updatePlots()
    assert_plots_show(master, master._pdTable.rows)
    assert len(master._pdTable) == 3
    master.streamProcessDataStop()


# -- Qt frames --------------------------------------------------------------------
def test_qt_frame_gets_a_canvas_and_a_qt_refresh(master):
    from PySide6 import QtCore, QtWidgets

    frame = QtWidgets.QFrame()
    QtWidgets.QVBoxLayout(frame)
    apps, plotting = B._numPlotApps, B._numStreamPlottingActive
    master.streamProcessDataStart(0, plot=frame)
    [canvas] = master.getPlotCanvas()
    assert isinstance(canvas, B.FigureCanvas) and canvas.parent() == frame
    assert canvas.figure.dpi == 100 and master._pdPlot[0][0].figure is canvas.figure
    timer = master._plotUpdateTimer
    assert isinstance(timer, QtCore.QTimer) and timer.isActive() and timer.interval() == 200
    assert (B._numPlotApps, B._numStreamPlottingActive) == (apps + 1, plotting + 1)

    feed(master, 3)
    B.sleep(0.5)  # the Qt timer refreshes in the event loop meanwhile
    assert data(master._pdPlot[0][0]) == ([1, 2, 3], [0, 1, 2])
    master.streamProcessDataStop()
    assert not timer.isActive() and master._plotUpdateTimer is None

    children = len(frame.children())
    master.streamProcessDataStart(0, plot=frame)
    assert master.getPlotCanvas() == [canvas] and len(frame.children()) == children
    assert canvas.figure.axes == [master._pdPlot[0][0].axes]
    assert B._numPlotApps == apps + 2
    master.streamProcessDataStop()


def test_canvas_placed_in_a_qt_frame_by_the_application(master):
    from PySide6 import QtWidgets

    frame = QtWidgets.QFrame()
    canvas = B.FigureCanvas(Figure())
    canvas.setParent(frame)
    master.streamProcessDataStart(0, plot=frame)
    assert master.getPlotCanvas() == [canvas] and len(frame.children()) == 1
    master.streamProcessDataStop()


def test_figure_arguments_of_an_embedded_figure(master, tmp_path):
    from PySide6 import QtWidgets

    frame = QtWidgets.QFrame()
    master.streamProcessDataStart(0, frame, dpi=50, layout="tight")
    [canvas] = master.getPlotCanvas()
    assert canvas.figure.dpi == 50
    assert canvas.figure.get_layout_engine().__class__.__name__ == "TightLayoutEngine"
    assert master._pdFile is None and list(tmp_path.iterdir()) == []
    master.streamProcessDataStop()


def test_qt_frame_needs_a_qt_back_end(master, monkeypatch):
    from PySide6 import QtWidgets

    monkeypatch.setattr(B, "_plotBackend", P.TK)
    with pytest.raises(Brandolt.DriverException,
                       match="^Cannot plot on Qt frame. Backend is 'Tk'$"):
        master.streamProcessDataStart(0, plot=QtWidgets.QFrame())
    assert not master.isStreamingActive()


# -- Tk frames --------------------------------------------------------------------
def test_tk_frame_gets_a_canvas_and_a_tk_refresh(tk_root, master):
    import tkinter

    frame = tkinter.Frame(tk_root)
    tkinter.Label(frame, text="placeholder").pack()
    B.setPlotBackend("Tk")
    apps = B._numPlotApps
    master.streamProcessDataStart(0, plot=[[frame, "index", "value"]])
    [canvas] = master.getPlotCanvas()
    assert frame.winfo_children() == [canvas.get_tk_widget()]
    assert master._plotRoot is tk_root and B._numPlotApps == apps + 1
    root, pending = master._plotUpdateTimer
    assert root is tk_root and pending in tk_root.tk.call("after", "info")

    feed(master, 3)
    B.sleep(0.5)  # Tk runs the refresh meanwhile, which arms the next one
    assert data(master._pdPlot[0][0]) == ([1, 2, 3], [0, 1, 2])
    assert master._plotUpdateTimer[1] != pending
    pending = master._plotUpdateTimer[1]
    master.streamProcessDataStop()
    assert master._plotUpdateTimer is None
    assert pending not in tk_root.tk.call("after", "info")
    master._updatePlots()  # after the end: arms nothing
    assert master._plotUpdateTimer is None

    master.streamProcessDataStart(0, plot=frame)
    assert master.getPlotCanvas() == [canvas] and len(canvas.figure.axes) == 1
    assert B._numPlotApps == apps + 2
    master.streamProcessDataStop()


def test_tk_frame_needs_the_tk_back_end(tk_root, master, monkeypatch):
    import tkinter

    monkeypatch.setattr(B, "_plotBackend", P.PySide6)
    with pytest.raises(Brandolt.DriverException,
                       match="^Cannot plot on Tk frame. Backend is 'PySide6'$"):
        master.streamProcessDataStart(0, plot=tkinter.Frame(tk_root))


# -- tick formatters and rendering ---------------------------------------------------
@pytest.mark.parametrize("secs, text", [(0, "00:00"), (59.9, "00:59"), (75.3, "01:15"),
                                        (3600, "60:00"), (6000, "100:00"), (np.float64(61), "01:01")])
def test_minutes_format(secs, text):
    assert M._minutesFormat(secs, None) == text


def test_time_format_is_local(monkeypatch):
    import time

    monkeypatch.setenv("TZ", "UTC-1")
    time.tzset()
    try:
        assert M._timeFormat(0, 3) == "01:00:00"
        assert M._timeFormat(3600 * 5 + 62.5, None) == "06:01:02"
    finally:
        monkeypatch.undo()
        time.tzset()


def test_live_plot_of_a_record_stream_rendered_into_a_png(master, figure, tmp_path):
    import matplotlib.image

    master.streamProcessDataStart(0, iodd=record_iodd(), plot=figure, sampleTimeMs=10)
    feed(master, 40, 40)
    master._updatePlots()
    path = tmp_path / "plot.png"
    figure.savefig(path)
    assert len(figure.axes) == len(FIELDS)
    assert [ax.get_title() for ax in figure.axes] == list(FIELDS)
    assert all(len(spec[0].get_xdata()) == 80 for spec in master._pdPlot)
    image = matplotlib.image.imread(path)
    width, height = figure.get_size_inches() * figure.dpi
    assert image.shape[:2] == (round(height), round(width))
    master.streamProcessDataStop()
