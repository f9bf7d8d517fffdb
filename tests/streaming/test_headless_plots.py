"""Live plots of a stream on a machine without a display, each in a child
interpreter of its own (the plot back end is chosen once per process): the
example's front end streams a simulated temperature sensor with plot=True.

Without a display and without a Qt application, no back end can be used:
the error says what to install and, on the lines after it, why each
toolkit failed (matplotlib refuses the interactive back ends when nothing
is displayed). With Qt's offscreen platform and a Qt application made
first, the plot is drawn, and saved into a PNG it has one axes per field of
the process data."""

from pathlib import Path

import pytest

from fakes.child import run_python

ROOT = Path(__file__).resolve().parents[2]

SETUP = """
import json, sys, threading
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
device.driver.setReadProcessData(lambda n: (device.encodeProcessDataIn(
    {"Temperature": 20 + n / 10, "Humidity": n %% 100, "Alarm": n %% 2 == 1}), False))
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


def child(script, *args, **variables):
    """What ``script`` prints last, run by a child interpreter without a
    display; ``variables`` add to its environment."""
    return run_python(script % {"examples": str(ROOT / "examples")}, timeout=300, args=args,
                      unset=("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "MPLBACKEND"),
                      **variables)


def test_without_display_the_error_tells_why_no_back_end_works():
    pytest.importorskip("matplotlib")
    lines = child(NO_APPLICATION).splitlines()
    assert lines[0] == "No plot backend found: install tkinter, PySide6 or Qt6"
    # one line per toolkit tried; a toolkit that is installed was refused
    # for want of a display
    assert [line.split(": ")[0] for line in lines[1:]] == ["Tk", "PySide6", "Qt6"]
    assert any("'headless'" in line for line in lines[1:])


def test_offscreen_qt_with_an_application_renders_a_png_with_one_axes_per_field(tmp_path):
    pytest.importorskip("PySide6.QtWidgets")
    import matplotlib.image

    png = tmp_path / "stream.png"
    out = child(OFFSCREEN_QT, str(png), QT_QPA_PLATFORM="offscreen")
    assert out["titles"] == ["Temperature", "Humidity", "Alarm"]
    assert len(out["points"]) == 3 and min(out["points"]) >= 40
    width, height = out["size"]
    assert matplotlib.image.imread(png).shape[:2] == (height, width)
