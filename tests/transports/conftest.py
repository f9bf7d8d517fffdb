"""Set-up of the transport tests: each test runs with a driver registry of
its own and the global statistics, may list the host's serial ports itself
(``ports``) and put fake masters on pseudo-terminals (``peers``), and must
leave no thread running and no file descriptor open behind it."""

import os
import threading

import pytest
import serial
import serial.tools.list_ports

from fakes.usb_vendor import UsbVendorBase
from peers.usb_master import FakeUsbMaster
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

if not hasattr(os, "openpty") or not os.path.isdir("/proc/self/fd"):
    pytest.skip("pseudo-terminals and /proc needed", allow_module_level=True)


@pytest.fixture(autouse=True)
def no_leaks():
    """Fails a test that leaves a thread alive or a file descriptor open."""
    threads = set(threading.enumerate())
    fds = set(os.listdir("/proc/self/fd"))
    yield
    stray = [t.name for t in threading.enumerate() if t not in threads and t.is_alive()]
    opened = set(os.listdir("/proc/self/fd")) - fds
    assert (stray, opened) == ([], set())


@pytest.fixture(autouse=True)
def registry(driver_registry):
    return driver_registry


@pytest.fixture(autouse=True)
def stats(monkeypatch):
    """The global statistics, as the vendor module's set-up makes them."""
    s = Brandolt.Statistics([UsbVendorBase])
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", s)
    return s


@pytest.fixture
def ports(monkeypatch):
    """The serial ports the host lists: the test puts port records
    (``fakes.usb_vendor.port_record``) in, in the order to be listed."""
    listed = []
    monkeypatch.setattr(serial.tools.list_ports, "comports",
                        lambda include_links=False: list(listed))
    return listed


@pytest.fixture
def peers():
    """Makes fake masters on pseudo-terminals (``FakeUsbMaster(**kwargs)``);
    each is stopped and closed after the test."""
    made = []

    def make(**kwargs):
        made.append(FakeUsbMaster(**kwargs))
        return made[-1]

    yield make
    assert all([m.close() for m in made])


@pytest.fixture
def base(peers):
    """The test vendor's base driver, closed after the test (before the
    peers), which disconnects its masters."""
    drv = UsbVendorBase()
    yield drv
    if drv._active:
        drv.close()


class RecordingSerial(serial.Serial):
    """A serial port that records, from its construction on, how it is made
    and set up: ("init", kwargs), then ("rts", v), ("dtr", v), ("port", v),
    ("timeout", v) for each of these set, and ("open",), ("close",)."""

    made = None  # the list of the ports made, set by the fixture

    def __init__(self, *args, **kwargs):
        self.__dict__["log"] = None
        super().__init__(*args, **kwargs)
        self.log = [("init", args, kwargs)]
        RecordingSerial.made.append(self)

    def __setattr__(self, name, value):
        if name in ("rts", "dtr", "port", "timeout") and self.__dict__.get("log") is not None:
            self.log.append((name, value))
        super().__setattr__(name, value)

    def open(self):
        self.log.append(("open",))
        super().open()

    def close(self):
        if self.__dict__.get("log") is not None:
            self.log.append(("close",))
        super().close()


@pytest.fixture
def serial_ports(monkeypatch):
    """The serial ports the drivers make, recorded (``RecordingSerial``)."""
    made = []
    monkeypatch.setattr(RecordingSerial, "made", made)
    monkeypatch.setattr(serial, "Serial", RecordingSerial)
    return made
