"""The USB serial master after a USB loss: reopened on its old device when
that is listed again, found by USB product ID and serial number on a new
device path otherwise (the registry renamed to it), its ports set back to
the modes they had; and the errors when it cannot be found."""

import os
import threading

import pytest
import serial

from fakes.frontend import FakeIodd
from fakes.usb_vendor import (CONFIGURE, ISDU_READ, PORT_CONFIG, PROCESS_DATA, UsbVendorDevice,
                              port_record)
from fakes.threads import never_free
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

pytestmark = [
    pytest.mark.skipif(not hasattr(os, "openpty") or not os.path.isdir("/proc/self/fd"),
                       reason="pseudo-terminals and /proc needed"),
    pytest.mark.usefixtures("usb", "frontend"),
]

Mode, DioMode = K.IoddMasterDriver.Mode, K.IoddMasterDriver.DioMode
INACTIVE, SIO_INPUT, OPERATE = 0, 1, 8
# The configuration before the loss: port 1 a standard input with DIO
# input, the others operating.
MODES = (Mode.OPERATE, Mode.SIO_INPUT, Mode.OPERATE, Mode.OPERATE)
DIO = (DioMode.DISABLED, DioMode.INPUT, DioMode.DISABLED, DioMode.DISABLED)


@pytest.fixture
def master(make_master, serial_ports):
    """A connected master configured as MODES and DIO, its caches read; its
    serial port records how it is used (``serial_ports``)."""
    master, peer = make_master()
    master.connect()
    master.setPortConfig(1, Mode.SIO_INPUT, DioMode.INPUT)
    for port in range(4):
        master.getPortConfig(port)
    assert (tuple(master._portModes), tuple(master._dioModes)) == (MODES, DIO)
    assert peer.settle()
    peer.requests.clear()
    master.calls.clear()
    return master, peer


def forget_configuration(peer):
    """What a master that lost power does: its ports start inactive."""
    peer.modes[:] = [INACTIVE] * 4
    peer.dio[:] = [0] * 4


def restored(peer):
    return peer.modes == [OPERATE, SIO_INPUT, OPERATE, OPERATE] and peer.dio == [0, 1, 0, 0]


@pytest.mark.parametrize("call", [lambda m: m.reconnect(),
                                  lambda m: m.refreshOptions({"timeout": 0.5})],
                         ids=["reconnect", "new time-out"])
def test_the_masters_lock_is_waited_for_within_the_links_bound(master, call):
    """A reconnect and a new time-out of the open port hold the master's lock
    and its serial line as an exchange holds them, each taken within the
    link's bound: refused by name when the lock does not come (held for
    good by another thread), the port untouched. The master's lock is never
    waited for without a bound."""
    master, peer = master
    port, timeout = master.handle, master.handle.timeout
    with never_free(master) as lock:
        with pytest.raises(Brandolt.DriverException, match=r": time-out waiting for the lock$"):
            call(master)
    assert lock.bounds and all(0 < b <= 60 for b in lock.bounds)
    assert master.handle is port and port.is_open and port.timeout == timeout


def test_a_closed_master_is_left_alone(make_master, discoveries):
    master, peer = make_master()
    discoveries.clear()
    assert master.reconnect() is None
    assert master.handle is None and peer.commands() == [] and discoveries == []


def test_the_master_listed_again_on_its_device_is_reopened_there(
        master, serial_ports, pauses, discoveries, registry):
    master, peer = master
    forget_configuration(peer)
    port, address = master.handle, master.address
    port.log.clear()
    master.reconnect()

    assert port.log == [("close",), ("open",)] and master.handle is port and port.is_open
    assert (master.address, discoveries) == (address, [])
    assert restored(peer)
    # every port read, each one that differs set back; then, the last port
    # operating, a read of its page 1 after 1 s
    configs = [c for c in master.calls if c[0] in ("getPortConfig", "setPortConfig")]
    assert configs == [("getPortConfig", 0, True), ("setPortConfig", 0, Mode.OPERATE,
                                                      DioMode.DISABLED, False, True),
                       ("getPortConfig", 1, True), ("setPortConfig", 1, Mode.SIO_INPUT,
                                                      DioMode.INPUT, False, True),
                       ("getPortConfig", 2, True), ("setPortConfig", 2, Mode.OPERATE,
                                                      DioMode.DISABLED, False, True),
                       ("getPortConfig", 3, True), ("setPortConfig", 3, Mode.OPERATE,
                                                      DioMode.DISABLED, False, True)]
    assert pauses == [1.0] and master.calls.of("read") == [("read", 3, 0, 0, None, None, True)]
    assert registry.getActiveMasterDriver(address) is master
    assert not master._threadLock.locked() and master._reconnectRunning is False


def test_a_master_back_on_a_new_path_is_found_opened_and_renamed(
        master, ports, serial_ports, pauses, discoveries, registry):
    master, peer = master
    dev = UsbVendorDevice(master, 2, iodd := FakeIodd(address=master.address, port=2))
    dev.connect({"activatePorts": "off"}, iodd)
    old_port, old_path = master.handle, master.address
    timeout = master._timeout

    assert peer.replug() and peer.path != old_path
    forget_configuration(peer)
    ports[:] = [port_record(peer.path)]          # the old device is gone
    serial_ports.clear()
    master.reconnect()

    # found by product ID and serial number, holding the master's lock
    assert discoveries == [(None, None, {"usbpid": 0x0101, "serial": "S1"}, None)]
    assert discoveries.noLocks == [True]
    new_port = master.handle
    assert new_port.log == [("init", (), {"port": None, "baudrate": 115200, "timeout": timeout}),
                            ("rts", False), ("dtr", False), ("port", peer.path), ("open",)]
    assert new_port.is_open and not old_port.is_open
    assert master.address == peer.path
    assert registry.getActiveMasterDriver(peer.path) is master
    assert registry.getMasterDriver(peer.path) is master
    assert not registry.checkMasterDriver(old_path)
    assert registry.getPortDriver(peer.path, 2) is dev and iodd._port == (peer.path, 2)
    assert restored(peer) and pauses == [1.0]
    # the driver talks to the master on its new port
    assert dev.read(0) is not None and master.connected()
    # the probe the discovery made is closed again
    assert all(not p.is_open for p in serial_ports if p is not new_port)
    assert master._reconnectRunning is False


def test_a_master_found_nowhere_raises_and_keeps_its_port(master, ports, serial_ports):
    master, peer = master
    port, address = master.handle, master.address
    ports[:] = [port_record("/dev/velmora-other", serial_number="S2")]
    with pytest.raises(Brandolt.DriverException,
                       match="^Master not found: Test USB Master, serial S1$"):
        master.reconnect()
    assert (master.handle, master.address) == (port, address)
    assert not master._threadLock.locked() and master._reconnectRunning is False


def test_a_master_that_cannot_be_reopened_on_its_device_fails_to_reconnect(master, monkeypatch):
    master, peer = master
    port, address = master.handle, master.address

    def busy():
        raise serial.SerialException("device busy")

    monkeypatch.setattr(port, "open", busy)
    # The discovery finds the master where it was: it must not try to open
    # it (this reconnect holds its lock), nor hang.
    outcome = []

    def run():
        try:
            master.reconnect()
        except Exception as e:  # noqa: BLE001 - the outcome is checked below
            outcome.append(e)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(HANG_LIMIT)
    assert not worker.is_alive()
    assert [(type(e), str(e)) for e in outcome] == [
        (Brandolt.DriverException, "Failed to reconnect: Test USB Master, serial S1")]
    assert (master.handle, master.address) == (port, address)
    assert not master._threadLock.locked() and master._reconnectRunning is False
    monkeypatch.undo()


@pytest.mark.parametrize("last, request_made, pause", [
    (Mode.OPERATE, ISDU_READ, [1.0]),
    (Mode.PREOPERATE, ISDU_READ, [1.0]),
    (Mode.SIO_INPUT, PROCESS_DATA, []),
])
def test_ports_already_as_saved_get_only_the_settling_request(master, pauses, last,
                                                              request_made, pause):
    master, peer = master
    modes = list(MODES[:3]) + [last]
    peer.modes[3] = int(last)
    with master._threadLock:
        master._reconfigurePorts(modes, DIO)
    assert peer.commands() == [PORT_CONFIG] * 4 + [request_made]
    assert CONFIGURE not in peer.commands() and pauses == pause


def test_a_master_without_ports_makes_no_request(master):
    master, peer = master
    master.numPorts = 0
    with master._threadLock:
        master._reconfigurePorts([], [])
    assert peer.commands() == []
