"""Shared pytest set-up: the fixtures several test files use. The stand-ins
themselves live in tests/fakes, imported as the package ``fakes``."""

import gc
import os
import sys
import threading

import pytest

from fakes.descriptors import open_descriptors, opened_since
from fakes.frontend import FakeMain
from fakes.journal import Journal
from fakes.logger import RecordingLogger
from fakes.network import HostInterfaces
from fakes.threads import started_since, still_running
from velmora.base import Brandolt


# How many processes "-n auto" starts (pytest-xdist): two for each CPU this
# process may run on, at least two, since most tests wait for a fake master,
# a child process or a timer rather than compute. Without "-n" the tests run
# in pytest's own process.
def pytest_xdist_auto_num_workers(config):
    """The number of processes of ``-n auto``; the variable
    PYTEST_XDIST_AUTO_NUM_WORKERS says another."""
    given = os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS")
    if given:
        return int(given)
    return max(2, 2 * len(os.sched_getaffinity(0)))


# Session fixtures that make something costly (a module compiled from C++
# sources of the tests): the tests that use one run in the same process,
# which makes it once.
BUILT_ONCE = ("probe_dir", "toyfamily")


def pytest_collection_modifyitems(config, items):
    """Tests that share what a fixture makes once run in one process (an
    xdist group), so that it is made once: those using a session fixture of
    ``BUILT_ONCE``, and those of a module using a fixture of module scope
    (a batch of cases run in a child process, whose outcomes the tests of
    the module read), each module's in a group of its own. A test that
    names its group already keeps it."""
    for item in items:
        if item.get_closest_marker("xdist_group"):
            continue
        used = [name for name in BUILT_ONCE if name in getattr(item, "fixturenames", ())]
        if used:
            item.add_marker(pytest.mark.xdist_group(used[0]))
            continue
        definitions = getattr(getattr(item, "_fixtureinfo", None), "name2fixturedefs", {})
        if any(d.scope in ("module", "package", "class")
               for defs in definitions.values() for d in defs):
            item.add_marker(pytest.mark.xdist_group(item.nodeid.split("::")[0]))


@pytest.fixture(autouse=True)
def host_interfaces(monkeypatch):
    """The host's interfaces every test sees (``HostInterfaces``: loopback
    and one Ethernet interface), whatever the machine has: an Ethernet base
    driver whose options name no interfaces takes the host's, and on a host
    whose only address is 127.0.0.1 it would refuse to start. The tests of
    the host scan set their own (``.interfaces``)."""
    return HostInterfaces().install(monkeypatch)


@pytest.fixture
def nothing_listens():
    """``nothing_listens(host, port)``: the connections this process makes
    to that TCP port of host are refused for the rest of the test
    (``peers.scripted.NothingListens``)."""
    from fakes.lifetime import close, until_test_end
    from peers.scripted import NothingListens

    yield from until_test_end(NothingListens, close)


@pytest.fixture
def journal():
    """A journal for the fakes of one test to share."""
    return Journal()


@pytest.fixture
def logger():
    """A recording logger at level 0."""
    return RecordingLogger(0)


@pytest.fixture
def frontend(monkeypatch, journal):
    """The front end's main object, installed as the one every driver logs
    through; its recording logger also writes each line into ``journal``."""
    main = FakeMain(RecordingLogger(0, journal=journal))
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", main)
    return main


@pytest.fixture
def driver_registry(monkeypatch):
    """A fresh registry in place of the process's one
    (``IoddBaseDriver.commonDrivers``) for one test, with the master-address
    registry emptied."""
    from velmora.base._KorvaneBase import IoddBaseDriver

    registry = Brandolt.CommonDriverManager()
    monkeypatch.setattr(IoddBaseDriver, "commonDrivers", registry)
    monkeypatch.setattr(IoddBaseDriver, "_masterIps", {})
    return registry


@pytest.fixture(params=["numpy", "no numpy"])
def numpy_state(request, monkeypatch):
    """Runs a test with numpy available and with the module's np hidden."""
    if request.param == "no numpy":
        monkeypatch.setattr(Brandolt, "np", None)
    return request.param


@pytest.fixture
def stats(monkeypatch):
    """The global statistics, as the vendor module's set-up makes them."""
    from fakes.base_driver import DRIVERS
    from velmora.base._KorvaneBase import IoddBaseDriver

    s = Brandolt.Statistics(DRIVERS)
    monkeypatch.setattr(IoddBaseDriver, "globalStat", s)
    return s


@pytest.fixture
def busy_switching():
    """Threads switch as often as the interpreter lets them."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.fixture
def no_collector():
    """The cycle collector switched off for the test: what the test sees
    freed is freed by reference counting alone."""
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()


@pytest.fixture
def usb_ports(monkeypatch):
    """The serial ports the host lists: the test puts port records
    (``fakes.usb_vendor.port_record``) in, in the order to be listed."""
    import serial.tools.list_ports

    listed = []
    monkeypatch.setattr(serial.tools.list_ports, "comports",
                        lambda include_links=False: list(listed))
    return listed


@pytest.fixture
def no_leaks():
    """Fails a test that leaves a thread alive or a file descriptor open
    (one it opened: ``fakes.descriptors``)."""
    threads = set(threading.enumerate())
    fds = open_descriptors()
    yield
    # A cancelled timer's thread is not waited for by the code under test:
    # each new thread has the chance to end before it counts as left alive.
    stray = [t.name for t in still_running(started_since(threads))]
    opened = opened_since(fds)
    assert (stray, opened) == ([], set())


# -- live plots: matplotlib, Qt and Tk, headless -------------------------------
@pytest.fixture
def plot_state(monkeypatch):
    """The plot back end of the process as the test found it, restored after
    it: the selection held by ``IoddBaseDriver`` (``_plotBackend``,
    ``FigureCanvas``, ``tk``, ``QtCore``) and its plot counters. pyplot runs
    on Agg during the test unless the test selects another back end; its
    figures are closed afterwards."""
    import matplotlib.pyplot as plt
    from velmora.base._KorvaneBase import IoddBaseDriver

    for name in ("_plotBackend", "FigureCanvas", "tk", "QtCore", "_numPlotApps",
                 "_numStreamPlottingActive"):
        monkeypatch.setattr(IoddBaseDriver, name, getattr(IoddBaseDriver, name, None),
                            raising=False)
    plt.switch_backend("Agg")
    yield
    plt.close("all")
    plt.switch_backend("Agg")


@pytest.fixture(scope="session")
def qt_app():
    """The process's one Qt application (PySide6) on the offscreen platform,
    made by the first test that needs it and kept for the session. The test
    skips where Qt cannot be loaded (``fakes.qt``)."""
    import os

    from fakes.qt import qt_widgets

    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    QtWidgets = qt_widgets()
    return QtWidgets.QApplication.instance() or QtWidgets.QApplication([])


@pytest.fixture
def qt_plots(qt_app, plot_state):
    """PySide6 selected for real: pyplot's windows are Qt's, offscreen."""
    from velmora.base._KorvaneBase import IoddBaseDriver

    IoddBaseDriver.setPlotBackend("PySide6")


@pytest.fixture(scope="session")
def x_display():
    """An X display for Tk: a virtual one of Xvfb for the session, else the
    session's own DISPLAY; the Tk tests skip where there is neither, naming
    why Xvfb did not start where it did not."""
    import os
    import shutil

    from fakes.child import Child

    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        if os.environ.get("DISPLAY"):
            yield os.environ["DISPLAY"]
            return
        pytest.skip("no X display for Tk: Xvfb is not installed (Debian package xvfb)")
    # Xvfb writes the number of its display on its output once it serves it.
    server = Child([xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"])
    try:
        number = server.start(str.isdigit)
    except AssertionError as e:
        pytest.skip("no X display for Tk: Xvfb did not start (%s)" % e)
    yield ":" + number
    server.stop()


@pytest.fixture
def tk_root(x_display, plot_state, monkeypatch):
    """A Tk root window on the X display: tkinter's default root during the
    test, destroyed after it with every pyplot window. A Qt application of
    other tests is hidden from matplotlib meanwhile: matplotlib refuses to
    switch to Tk while it sees one running."""
    import sys

    import matplotlib.pyplot as plt

    tkinter = pytest.importorskip("tkinter")
    monkeypatch.setenv("DISPLAY", x_display)
    if "PySide6.QtWidgets" in sys.modules:
        monkeypatch.setitem(sys.modules, "PySide6.QtWidgets", None)
    try:
        root = tkinter.Tk()
    except tkinter.TclError as e:
        pytest.skip("no Tk display: %s" % e)
    yield root
    plt.close("all")
    root.destroy()
