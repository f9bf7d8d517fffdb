"""Live plots of a stream on a machine without a display, each in a child
interpreter of its own (the plot back end is chosen once per process): the
example's front end streams a simulated temperature sensor with plot=True.

Without a display and without a Qt application, no back end can be used:
the error says what to install and, on the lines after it, why each
toolkit failed (matplotlib refuses the interactive back ends when nothing
is displayed; where Qt cannot load a system library, as on a slim host, the
line names the library). With Qt's offscreen platform and a Qt application made
first, the plot is drawn, and saved into a PNG it has one axes per field of
the process data."""

import importlib.abc
import sys
from pathlib import Path

import pytest

from fakes.child import run_python
from fakes.documents import code_blocks
from fakes.qt import missing_library, qt_load_error, qt_widgets
from peers.scripted import HANG_LIMIT

ROOT = Path(__file__).resolve().parents[2]

SETUP = """
import json, os, sys, threading
sys.path.insert(0, %(examples)r)
from frontend import FrontEnd, TEMPERATURE_SENSOR
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddBaseDriver

front = FrontEnd().__enter__()
base = front.openBaseDriver("Sim")
master = base.getMaster(base.discover()[0])
master.connect({"activatePorts": "off"})
device = front.device(TEMPERATURE_SENSOR)
device.attach(master.createSimDevice(master.getSimNewPort(), device))
device.connect()
def sample(n):
    return (device.encodeProcessDataIn(
        {"Temperature": 20 + n / 10, "Humidity": n %% 100, "Alarm": n %% 2 == 1}), False)
device.driver.setReadProcessData(sample)
"""

NO_APPLICATION = SETUP + """
try:
    device.driver.streamProcessDataStart(sampleTimeMs=10, iodd=device, plot=True)
except Brandolt.QuenlixException as e:
    print(json.dumps(str(e)))
front.__exit__(None, None, None)
"""

OFFSCREEN_QT = """
from PySide6.QtWidgets import QApplication
app = QApplication([])
""" + SETUP + """
import matplotlib.pyplot as plt

enough = threading.Event()
count = [0]
def callback(columns):
    count[0] += len(columns["time"])
    if count[0] >= 40:
        enough.set()

device.driver.streamProcessDataStart(sampleTimeMs=10, iodd=device, plot=True, callback=callback)
while not enough.is_set():
    IoddBaseDriver.sleep(0.05)  # runs Qt's events: the plot's refresh among them
master._updatePlots()
figure = plt.gcf()
figure.savefig(sys.argv[1])
print(json.dumps({"titles": [ax.get_title() for ax in figure.axes],
                  "points": [len(line.get_xdata()) for ax in figure.axes for line in ax.lines],
                  "size": [round(v) for v in figure.get_size_inches() * figure.dpi]}))
device.driver.streamProcessDataStop()
front.__exit__(None, None, None)
"""


def child(script, *args, cwd=None, hang_limit=None, **variables):
    """What ``script`` prints last, run by a child interpreter without a
    display (in the folder ``cwd``); ``variables`` add to its environment.
    The script's ``%(examples)s`` is the folder of the example front end,
    its ``%(hang_limit)r`` the bound of a wait that only ends a hang."""
    return run_python(script % {"examples": str(ROOT / "examples"), "hang_limit": hang_limit},
                      args=args,
                      unset=("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "MPLBACKEND"),
                      cwd=cwd, **variables)


NO_LIBGL = "libGL.so.1: cannot open shared object file: No such file or directory"


@pytest.mark.parametrize("slim", [False, True], ids=["Qt as installed", "Qt without libGL"])
def test_without_display_the_error_tells_why_no_back_end_works(slim):
    pytest.importorskip("matplotlib")
    error, script = qt_load_error(), NO_APPLICATION
    loads = error is None
    if slim:
        # as on a slim host: Qt's GUI module cannot load OpenGL's library
        if isinstance(error, ModuleNotFoundError):
            pytest.skip("PySide6 is not installed")
        error = ImportError(NO_LIBGL)
        script = "fail_to_load('PySide6.QtGui', ImportError(%r))\n" % NO_LIBGL + script
    lines = child(script).splitlines()
    assert lines[0] == "No plot backend found: install tkinter, PySide6 or Qt6"
    # one line per toolkit tried, with why it failed
    reasons = dict(line.split(": ", 1) for line in lines[1:])
    assert list(reasons) == ["Tk", "PySide6", "Qt6"]
    # Qt where it loads was refused for want of a display; where a system
    # library cannot be loaded, the line names it (on a slim host the first
    # one missing, which depends on the module that Qt loads first)
    if error is None:
        assert "'headless'" in reasons["PySide6"]
    elif missing_library(error) is None:
        assert str(error) in reasons["PySide6"]   # PySide6 not installed
    elif loads:   # only the library made to fail is missing
        assert missing_library(reasons["PySide6"]) == "libGL.so.1"
    else:
        assert missing_library(reasons["PySide6"]) is not None


def test_offscreen_qt_with_an_application_renders_a_png_with_one_axes_per_field(tmp_path):
    qt_widgets()
    import matplotlib.image

    png = tmp_path / "stream.png"
    out = child(OFFSCREEN_QT, str(png), QT_QPA_PLATFORM="offscreen")
    assert out["titles"] == ["Temperature", "Humidity", "Alarm"]
    assert len(out["points"]) == 3 and min(out["points"]) >= 40
    width, height = out["size"]
    assert matplotlib.image.imread(png).shape[:2] == (height, width)


# The recipe of docs/PLOTS.md for Qt's offscreen platform, as it stands, run
# after SETUP and HELD_REFRESH in a folder of the test's; then what its PNG
# was drawn from.
RECIPE_RESULT = """
figure = plt.gcf()
print(json.dumps({"given up": master._plotMutex.given_up.is_set(),
                  "rows": len(device.driver.getStreamTable().rows),
                  "points": [len(line.get_xdata()) for ax in figure.axes for line in ax.lines],
                  "saved": os.path.getsize("stream.png") > 0}))
front.__exit__(None, None, None)
"""


# The refresh in the GUI's thread holds the plots' lock while it draws, and
# a tick of the stream waits for that lock only so long (it holds the
# master's link meanwhile). Here the refresh's drawing lasts until a tick
# has given up on the lock, as a drawing on a loaded machine does; what that
# tick read must reach the saved figure all the same. Each tick reads one
# sample: the second read waits until a refresh draws, so that the stream
# cannot read all its rows before a refresh has held the lock.
HELD_REFRESH = """
from matplotlib.backends.backend_qtagg import FigureCanvasQTAgg

class WatchedPlotLock:
    def __init__(self):
        self._lock = threading.Lock()
        self.given_up = threading.Event()
    def acquire(self, blocking=True, timeout=-1):
        got = self._lock.acquire(blocking, timeout)
        if not got:
            self.given_up.set()
        return got
    def release(self):
        self._lock.release()
    def __enter__(self):
        self._lock.acquire()
        return self
    def __exit__(self, *exc):
        self._lock.release()

master._plotMutex = WatchedPlotLock()
drawing = threading.Event()
drawn = FigureCanvasQTAgg.flush_events
def flush_events(canvas):
    drawing.set()
    master._plotMutex.given_up.wait(%(hang_limit)r)
    drawn(canvas)
FigureCanvasQTAgg.flush_events = flush_events

def sample_after_a_refresh(n):
    if n >= 1:
        drawing.wait(%(hang_limit)r)
    return sample(n)
device.driver.setReadProcessData(sample_after_a_refresh)
"""


def test_the_offscreen_recipe_saves_every_row_of_the_table(tmp_path):
    """The document's recipe saves the figure right after the stop: the plot
    holds every sample of the table, those of the stop's final read and
    those of a tick that read while the refresh drew too."""
    qt_widgets()
    text = (ROOT / "docs" / "PLOTS.md").read_text(encoding="utf-8")
    [recipe] = [block for block in code_blocks(text) if "offscreen" in block]
    out = child(SETUP + HELD_REFRESH + recipe.replace("%", "%%") + RECIPE_RESULT,
                cwd=str(tmp_path),
                hang_limit=HANG_LIMIT)
    assert out["given up"], "no tick gave up on the plots' lock"
    assert out["saved"] and out["rows"] == 200
    assert out["points"] == [200, 200, 200]


class FailToLoad(importlib.abc.MetaPathFinder):
    """Qt's widgets fail to load with ``error``."""

    def __init__(self, error):
        self.error = error

    def find_spec(self, fullname, path=None, target=None):
        if fullname == "PySide6.QtWidgets":
            raise self.error


@pytest.mark.parametrize("error, reason", [
    (ImportError(NO_LIBGL), "^Qt cannot load the system library libGL.so.1 .*: the Debian "
     "packages libgl1 libegl1 libxkbcommon0 libfontconfig1 libglib2.0-0 libdbus-1-3 bring"),
    (ModuleNotFoundError("No module named 'PySide6'", name="PySide6"),
     "^PySide6 is not installed"),
    (ImportError("undefined symbol: _ZN7QWidget"), None),   # a fault: not skipped
], ids=["no libGL", "no PySide6", "another error"])
def test_a_test_that_needs_qt_skips_where_qt_cannot_be_loaded(monkeypatch, error, reason):
    monkeypatch.delitem(sys.modules, "PySide6.QtWidgets", raising=False)
    monkeypatch.setattr(sys, "meta_path", [FailToLoad(error)] + sys.meta_path)
    with pytest.raises(pytest.skip.Exception if reason else ImportError,
                       match=reason or "undefined symbol"):
        qt_widgets()
