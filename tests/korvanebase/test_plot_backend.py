"""The plot back end of the process: its selection by name, member or frame
(with the toolkits imported for real: PySide6 on Qt's offscreen platform, Tk
on a virtual X display where Xvfb is installed), what a failed selection
leaves, the frame and canvas tests, the GUI query, and the wait that keeps a
GUI's event loop running while plots are shown."""

import sys
import threading
import time
import types

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base._KorvaneBase import IoddBaseDriver as B
from velmora.base._KorvaneBase import PlotBackendEnum as P
from peers.scripted import HANG_LIMIT

pytestmark = pytest.mark.usefixtures("plot_state")


def selection():
    return (B._plotBackend, B.FigureCanvas, getattr(B, "tk", None), B.QtCore)


def qt_canvas():
    from matplotlib.backends.backend_qtagg import FigureCanvasQTAgg
    return FigureCanvasQTAgg


class Sleeps(list):
    """time.sleep standing in: keeps the seconds asked, from any thread."""

    def __call__(self, secs):
        self.append(secs)


@pytest.fixture
def plain_sleeps(monkeypatch):
    sleeps = Sleeps()
    monkeypatch.setattr(time, "sleep", sleeps)
    return sleeps


# -- selection ------------------------------------------------------------------
@pytest.mark.parametrize("name", ["PySide6", "pyside6", "PYSIDE6"])
def test_qt_selected_by_name_in_any_case(qt_app, name):
    import PySide6.QtCore
    import matplotlib

    B.setPlotBackend(name)
    assert B.getPlotBackend() is P.PySide6
    assert selection() == (P.PySide6, qt_canvas(), None, PySide6.QtCore)
    assert matplotlib.get_backend().lower() == "qtagg"


def test_auto_selects_pyside6_when_tk_is_missing(qt_app, monkeypatch):
    import PySide6.QtCore

    monkeypatch.setitem(sys.modules, "tkinter", None)
    B.setPlotBackend(P.AUTO, True)
    assert selection() == (P.PySide6, qt_canvas(), None, PySide6.QtCore)


def test_auto_without_init_only_defers_the_choice(qt_app):
    B.setPlotBackend("PySide6")
    before = selection()
    B.setPlotBackend("Auto")
    assert selection() == (P.AUTO,) + before[1:]


@pytest.mark.parametrize("backend, init, text", [
    ("pyqt6", False, "Invalid plot backend: pyqt6"),
    ("pyqt6", True, "Invalid plot backend: pyqt6"),
    ("", False, "Invalid plot backend: "),
    (types.SimpleNamespace(lower=lambda: "tkinter"), False, "Invalid plot backend: namespace("),
    (object(), True, "Invalid plot frame: <class 'object'>"),
    # a value without lower names no back end
    (1.5, False, "Invalid plot backend: 1.5"),
    (None, False, "Invalid plot backend: None"),
])
def test_refused_arguments_change_nothing(backend, init, text):
    before = selection()
    with pytest.raises(Brandolt.QuenlixException) as err:
        B.setPlotBackend(backend, init)
    assert str(err.value).startswith(text)
    assert selection() == before


def test_a_member_without_init_selects_itself(qt_app):
    B.setPlotBackend("PySide6")
    B.setPlotBackend(P.AUTO)
    assert selection()[0] == P.AUTO


def test_a_frame_subclass_is_no_plot_frame(qt_app):
    from PySide6 import QtWidgets

    class MyFrame(QtWidgets.QFrame):
        pass

    with pytest.raises(Brandolt.QuenlixException,
                       match=r"^Invalid plot frame: <class '.*MyFrame'>$"):
        B.setPlotBackend(MyFrame(), True)
    assert not B.isPlotFrame(MyFrame())


def test_a_qt_frame_selects_pyside6(qt_app):
    from PySide6 import QtWidgets

    B.setPlotBackend(QtWidgets.QFrame(), True)
    assert B.getPlotBackend() is P.PySide6 and B.FigureCanvas is qt_canvas()


def test_missing_toolkit_keeps_the_previous_selection(qt_app, monkeypatch):
    B.setPlotBackend("PySide6")
    before = selection()
    monkeypatch.setitem(sys.modules, "PyQt6", None)
    with pytest.raises(Brandolt.QuenlixException) as err:
        B.setPlotBackend("Qt6")
    assert str(err.value).startswith(
        "Please install `Qt6` library to use the plot backend Qt6:\n")
    assert "PyQt6" in str(err.value)
    assert selection() == before


def test_nothing_importable_for_auto(monkeypatch):
    before = selection()
    for name in ("tkinter", "PySide6", "PyQt6"):
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(Brandolt.QuenlixException) as err:
        B.setPlotBackend("auto", True)
    # what to install, then why each toolkit failed, in the order tried
    lines = str(err.value).splitlines()
    assert lines[0] == "No plot backend found: install tkinter, PySide6 or Qt6"
    assert [line.split(": ")[0] for line in lines[1:]] == ["Tk", "PySide6", "Qt6"]
    assert all(name in line
               for name, line in zip(("tkinter", "PySide6", "PyQt6"), lines[1:]))
    assert selection() == before


def test_other_errors_of_an_attempt_go_on_unchanged(qt_app, monkeypatch):
    import matplotlib

    def broken(*args, **kwargs):
        raise RuntimeError("no switch")

    before = selection()
    monkeypatch.setattr(matplotlib, "use", broken)
    with pytest.raises(RuntimeError, match="no switch"):
        B.setPlotBackend("PySide6")
    assert selection() == before


@pytest.mark.parametrize("backend, init", [("PySide6", False), ("auto", True)])
def test_selection_without_matplotlib_says_to_install_it(monkeypatch, backend, init):
    monkeypatch.setattr(K, "matplotlib", None)
    before = selection()
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Please install `matplotlib` library to use the plot "
                             "functionality$"):
        B.setPlotBackend(backend, init)
    assert selection() == before


def test_change_refused_while_plots_are_active(qt_app, monkeypatch):
    B.setPlotBackend("PySide6")
    monkeypatch.setattr(B, "_numStreamPlottingActive", 1)
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Cannot change plot backend while plots are active$"):
        B.setPlotBackend("auto")
    B.setPlotBackend("pyside6")
    assert B.getPlotBackend() is P.PySide6


# -- frames, canvases, toolkits --------------------------------------------------
@pytest.mark.parametrize("text, tk, pyside6, qt6", [
    ("<class 'tkinter.Frame'>", True, False, False),
    ("<class 'PySide6.QtWidgets.QFrame'>", False, True, False),
    ("<class 'PyQt6.QtWidgets.QFrame'>", False, False, True),
    ("<class 'tkinter.ttk.Frame'>", False, False, False),
    ("'tkinter.Frame'", True, False, False),
    ("<class 'PySide6.QtWidgets.QWidget'>", False, False, False),
])
def test_type_texts(text, tk, pyside6, qt6):
    assert (B._isTkType(text), B._isPySide6Type(text), B._isQt6Type(text)) == (tk, pyside6, qt6)
    assert B._isQtType(text) == (pyside6 or qt6)


def test_frames_and_canvases(qt_app, monkeypatch):
    from PySide6 import QtWidgets
    from matplotlib.figure import Figure

    monkeypatch.setattr(B, "FigureCanvas", None)
    canvas = qt_canvas()(Figure())
    assert B.isPlotCanvas(canvas) is None
    B.setPlotBackend("PySide6")
    assert B.isPlotCanvas(canvas) is True and B.isPlotCanvas(Figure()) is False
    assert B.isPlotFrame(QtWidgets.QFrame()) is True
    assert not B.isPlotFrame(canvas) and not B.isPlotFrame(object())


@pytest.mark.parametrize("loaded, gui", [
    ((), None),
    (("PySide6", "tkinter"), "PySide6"),
    (("tkinter", "wx", "PySide2"), "PySide2"),
    (("wx", "matplotlib"), "wx"),
    (("PyQt5", "PyQt6"), "PyQt5"),
])
def test_gui_of_the_application(monkeypatch, loaded, gui):
    monkeypatch.setattr(K, "sys", types.SimpleNamespace(modules=dict.fromkeys(loaded)))
    assert B.getGui() == gui


# -- the wait -------------------------------------------------------------------
@pytest.mark.parametrize("backend, apps, streams", [
    (P.PySide6, 0, 0),   # no plots
    (P.TK, 0, -1),
    (P.AUTO, 1, 0),      # plots, but no toolkit chosen
    (P.AUTO, 0, 2),
])
def test_plain_sleep(monkeypatch, plain_sleeps, backend, apps, streams):
    monkeypatch.setattr(B, "_plotBackend", backend)
    monkeypatch.setattr(B, "_numPlotApps", apps)
    monkeypatch.setattr(B, "_numStreamPlottingActive", streams)
    assert B.sleep(0.25) is None
    assert plain_sleeps == [0.25]


def test_sleep_runs_the_qt_event_loop(qt_app, monkeypatch):
    from PySide6 import QtCore

    B.setPlotBackend("PySide6")
    monkeypatch.setattr(B, "_numPlotApps", 1)
    monkeypatch.setattr(time, "sleep", lambda secs: pytest.fail("plain sleep"))
    # a timer due during the sleep fires in it; one due long after it (a
    # minute) has not fired when it ends
    fired, late = [], QtCore.QTimer()
    QtCore.QTimer.singleShot(50, lambda: fired.append("during"))
    late.setSingleShot(True)
    late.timeout.connect(lambda: fired.append("late"))
    late.start(60000)
    start = time.monotonic()
    try:
        B.sleep(0.25)
        elapsed = time.monotonic() - start
    finally:
        late.stop()
    assert fired == ["during"] and elapsed >= 0.2


def test_sleep_off_the_gui_thread_is_plain(qt_app, monkeypatch, plain_sleeps):
    B.setPlotBackend("PySide6")
    monkeypatch.setattr(B, "_numStreamPlottingActive", 1)
    worker = threading.Thread(target=B.sleep, args=(0.125,))
    worker.start()
    worker.join(HANG_LIMIT)
    assert not worker.is_alive() and plain_sleeps == [0.125]


def test_tk_sleep_without_root_pauses_pyplot(monkeypatch, plain_sleeps):
    pauses = []
    monkeypatch.setattr(K.plt, "pause", pauses.append)
    monkeypatch.setattr(B, "_plotBackend", P.TK)
    monkeypatch.setattr(B, "tk", types.SimpleNamespace(_default_root=None), raising=False)
    monkeypatch.setattr(B, "_numPlotApps", 1)
    B.sleep(0.5)
    assert pauses == [0.5] and plain_sleeps == []
    worker = threading.Thread(target=B.sleep, args=(0.5,))
    worker.start()
    worker.join(HANG_LIMIT)
    assert pauses == [0.5] and plain_sleeps == [0.5]


# -- Tk, on an X display ----------------------------------------------------------
@pytest.mark.parametrize("backend, init", [("tk", False), ("TK", False), ("Tk", True),
                                           (P.TK, True), (P.AUTO, True)])
def test_tk_selected(tk_root, backend, init):
    import tkinter

    import matplotlib
    from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg

    B.setPlotBackend(backend, init)
    assert selection() == (P.TK, FigureCanvasTkAgg, tkinter, None)
    assert matplotlib.get_backend().lower() == "tkagg"


def test_tk_frame_selects_tk(tk_root):
    import tkinter

    B.setPlotBackend(tkinter.Frame(tk_root), True)
    assert B.getPlotBackend() is P.TK and B.isPlotFrame(tkinter.Frame(tk_root))


def test_sleep_waits_on_a_tk_variable(tk_root, monkeypatch):
    B.setPlotBackend("Tk")
    monkeypatch.setattr(B, "_numPlotApps", 1)
    monkeypatch.setattr(time, "sleep", lambda secs: pytest.fail("plain sleep"))
    # a call due during the sleep runs in it; one due long after it (a
    # minute) has not run when it ends
    fired = []
    tk_root.after(50, lambda: fired.append("during"))
    late = tk_root.after(60000, lambda: fired.append("late"))
    start = time.monotonic()
    try:
        B.sleep(0.25)
        elapsed = time.monotonic() - start
    finally:
        tk_root.after_cancel(late)
    assert fired == ["during"] and elapsed >= 0.2
