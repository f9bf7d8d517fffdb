"""A USB master that comes back under another serial device name, for every
row whose link is a serial line, with the device objects of the front end
docs/FRONTEND.md writes ("A minimal front end"): the program calls
``master.reconnect()``, and the master moves whole or not at all.

Moving the master moves the registry's entries and the address its
connected device objects hold (their ``_port`` and ``_device._address``).
An object without them is named in the refusal, before anything has moved:
the master stays at its old path, with its port, registry entries and
devices, and the device is disconnected as before. With them, the master,
its entries and its devices are at the new path, and the device is read
there. A reconnect that fails once the master was moved (its ports cannot
be set back on the new line) leaves it where it was too."""

import types

import pytest
import serial

from conformance.table import rows
from fakes.descriptors import open_descriptors
from fakes.documents import front_end
from peers.scripted import GONE
from velmora.base import Brandolt

SERIAL_ROWS = [row for row in rows() if row.SERIAL_LINE]


@pytest.fixture
def doc():
    return front_end()


def model(doc):
    """A product of the document's kind, whatever the fake's device is: the
    reads here are of octets."""
    return doc.Model("Velmora-MV-1-IODD1.1.xml", 0x7A31, 0x000105, {}, [],
                     [("Value", "UIntegerT", 8, 0)], {})


def replugged(row, subject, doc, members):
    """The document's device object for the device at the subject's port,
    connected through its front end and filed (with ``members``, carrying
    what the rename moves, as FRONTEND.md tells a front end to add them);
    then the master unplugged and plugged in again under a new device name.
    What the test needs, with the master's old path and port object."""
    master, port = subject.master, subject.port
    front = doc.FrontEnd()
    device = doc.Device(model(doc), front._logger)
    if members:
        device._port = (master.address, port)
        device._device = Brandolt.IoddDev(master, master.address, port, None, None)
    front.connectDevice(device, front.deviceDriver(master, port, device),
                        {"activatePorts": "off"})
    old_path, old_line, wire = master.address, master.handle, row.wire(subject)
    assert wire.replug() and wire.path != old_path
    return types.SimpleNamespace(master=master, port=port, device=device, wire=wire,
                                 old_path=old_path, old_line=old_line)


def filed(registry, master, device):
    """The master and the device are filed whole under the address the
    master names: the addresses of its class's connected masters."""
    address, port = master.address, device.driver.port
    assert (registry.getMasterDriver(address), registry.getActiveMasterDriver(address),
            registry.getPortDriver(address, port), registry.getConnectedDev((address, port))) \
        == (master, master, device.driver, device)
    return registry.getActiveDriverAddresses(type(master.baseDrv))


@pytest.mark.parametrize("row", SERIAL_ROWS, ids=repr)
def test_without_what_the_rename_moves_the_master_stays_where_it_was(row, subject, doc,
                                                                    driver_registry):
    s = replugged(row, subject, doc, members=False)

    with pytest.raises(AttributeError, match=r"port %d .*'_port'" % s.port):
        s.master.reconnect()

    assert (s.master.address, s.master.handle) == (s.old_path, s.old_line)
    assert s.old_path in filed(driver_registry, s.master, s.device)
    # the device is disconnected as before, and taken out of the registry
    s.device.disconnect()
    assert not s.device.connected and driver_registry.getConnectedDevs() == []
    assert not s.master._threadLock.locked() and s.master._reconnectRunning is False


@pytest.mark.parametrize("row", SERIAL_ROWS, ids=repr)
def test_with_what_the_rename_moves_the_master_moves_whole(row, subject, doc,
                                                          driver_registry):
    s = replugged(row, subject, doc, members=True)
    index, data = row.RW

    s.master.reconnect()

    assert s.master.address == s.wire.path and s.master.handle is not s.old_line
    assert s.master.handle.is_open and not s.old_line.is_open
    addresses = filed(driver_registry, s.master, s.device)
    assert s.wire.path in addresses and s.old_path not in addresses
    assert not driver_registry.checkMasterDriver(s.old_path)
    assert s.device._port == (s.wire.path, s.port)
    assert s.device._device._address == s.wire.path
    # the device is reached on the new line
    assert s.device.driver.write(index, 0, data) == 0 and s.device.driver.read(index) == data
    s.device.disconnect()
    assert driver_registry.getConnectedDevs() == []


@pytest.mark.parametrize("row", SERIAL_ROWS, ids=repr)
def test_a_master_whose_ports_cannot_be_set_back_stays_where_it_was(row, subject, doc,
                                                                   driver_registry):
    """The new line goes away once the discovery has found the master
    there: the restoration of its ports fails with the serial package's
    error, after the master and its entries were moved."""
    s = replugged(row, subject, doc, members=True)
    base, discover = s.master.baseDrv, s.master.baseDrv.discover

    def found_then_gone(*args, **kwargs):
        found = discover(*args, **kwargs)
        s.wire.misbehave(GONE)
        return found

    base.discover = found_then_gone
    with pytest.raises(serial.SerialException):
        s.master.reconnect()
    del base.discover

    assert (s.master.address, s.master.handle) == (s.old_path, s.old_line)
    # the port opened on the new line is closed again (the line is gone: its
    # device node is deleted)
    assert [fd for fd, target in open_descriptors()
            if target.removesuffix(" (deleted)") == s.wire.path] == []
    addresses = filed(driver_registry, s.master, s.device)
    assert s.old_path in addresses and s.wire.path not in addresses
    assert s.device._port == (s.old_path, s.port)
    assert s.device._device._address == s.old_path
    s.device.disconnect()
    assert driver_registry.getConnectedDevs() == []


# What the connect of a USB master found of its port, by which a reconnect
# finds the master again.
PORT_FACTS = ("Serial Number", "USB VID", "USB PID", "USB Manufacturer")


@pytest.mark.parametrize("row", SERIAL_ROWS, ids=repr)
@pytest.mark.parametrize("moved", [False, True], ids=["same path", "new path"])
def test_the_master_information_asked_before_a_reconnect_keeps_what_finds_the_master(
        row, subject, driver_registry, moved):
    """The README's first steps ask a connected master for its information;
    what its connect found of its USB port stays in the master's
    information, and a reconnect finds the master by it: its line reopened
    where it was, or under its new device name."""
    m, port = subject.master, subject.port
    found = {key: m._masterInfo[key] for key in PORT_FACTS if key in m._masterInfo}
    assert "USB PID" in found
    assert m.getMasterInfo()
    assert {key: m._masterInfo.get(key) for key in found} == found
    wire = row.wire(subject)
    if moved:
        assert wire.replug()

    m.reconnect()

    assert m.address == wire.path and driver_registry.getActiveMasterDriver(wire.path) is m
    index, data = row.RW
    assert m.write(port, index, 0, data, None) == 0 and m.read(port, index) == data


@pytest.mark.parametrize("row", SERIAL_ROWS, ids=repr)
def test_a_reconnect_without_what_finds_the_master_is_refused_by_name(row, subject,
                                                                     driver_registry):
    """A master whose information lacks what a reconnect finds it by (a
    front end replaced it) is refused naming the entry, before anything is
    touched: the master stays at its path with its line and its entries."""
    m = subject.master
    del m._masterInfo["USB PID"]
    old_path, old_line, wire = m.address, m.handle, row.wire(subject)
    assert wire.replug()

    with pytest.raises(Brandolt.DriverException) as e:
        m.reconnect()

    assert str(e.value) == ('Failed to reconnect: %s %s: its master information holds no '
                            '"USB PID"' % (m.driverName(), old_path))
    assert (m.address, m.handle) == (old_path, old_line) and m.handle.is_open
    assert driver_registry.getActiveMasterDriver(old_path) is m
    assert not m._threadLock.locked() and m._reconnectRunning is False
