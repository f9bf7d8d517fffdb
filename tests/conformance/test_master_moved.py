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


def connected_device(doc, subject, front, members):
    """The document's device object for the device at the subject's port,
    connected through the front end and filed; with ``members`` it carries
    what the rename moves, as FRONTEND.md tells a front end to add them."""
    master, port = subject.master, subject.port
    device = doc.Device(model(doc), front._logger)
    if members:
        device._port = (master.address, port)
        device._device = Brandolt.IoddDev(master, master.address, port, None, None)
    front.connectDevice(device, front.deviceDriver(master, port, device),
                        {"activatePorts": "off"})
    return device


def where(registry, master, device):
    """Where the registry files the master and the device (by the address
    the master names)."""
    address, port = master.address, device.driver.port
    return types.SimpleNamespace(
        master=registry.getMasterDriver(address), active=registry.getActiveMasterDriver(address),
        driver=registry.getPortDriver(address, port),
        device=registry.getConnectedDev((address, port)),
        addresses=registry.getActiveDriverAddresses(type(master.baseDrv)))


@pytest.mark.parametrize("row", SERIAL_ROWS, ids=repr)
def test_without_what_the_rename_moves_the_master_stays_where_it_was(row, subject, doc,
                                                                    driver_registry):
    master, port = subject.master, subject.port
    front = doc.FrontEnd()
    device = connected_device(doc, subject, front, members=False)
    old_path, old_line = master.address, master.handle
    assert row.wire(subject).replug() and row.wire(subject).path != old_path

    with pytest.raises(AttributeError, match=r"port %d .*'_port'" % port):
        master.reconnect()

    assert (master.address, master.handle) == (old_path, old_line)
    filed = where(driver_registry, master, device)
    assert (filed.master, filed.active, filed.driver, filed.device) == \
        (master, master, device.driver, device)
    assert old_path in filed.addresses
    # the device is disconnected as before, and taken out of the registry
    device.disconnect()
    assert not device.connected and driver_registry.getConnectedDevs() == []
    assert not master._threadLock.locked() and master._reconnectRunning is False


@pytest.mark.parametrize("row", SERIAL_ROWS, ids=repr)
def test_with_what_the_rename_moves_the_master_moves_whole(row, subject, doc,
                                                          driver_registry):
    master, port = subject.master, subject.port
    front = doc.FrontEnd()
    device = connected_device(doc, subject, front, members=True)
    index, data = row.RW
    old_path, old_line = master.address, master.handle
    wire = row.wire(subject)
    assert wire.replug() and wire.path != old_path

    master.reconnect()

    assert master.address == wire.path and master.handle is not old_line
    assert master.handle.is_open and not old_line.is_open
    filed = where(driver_registry, master, device)
    assert (filed.master, filed.active, filed.driver, filed.device) == \
        (master, master, device.driver, device)
    assert wire.path in filed.addresses and old_path not in filed.addresses
    assert not driver_registry.checkMasterDriver(old_path)
    assert device._port == (wire.path, port) and device._device._address == wire.path
    # the device is reached on the new line
    assert device.driver.write(index, 0, data) == 0 and device.driver.read(index) == data
    device.disconnect()
    assert driver_registry.getConnectedDevs() == []


@pytest.mark.parametrize("row", SERIAL_ROWS, ids=repr)
def test_a_master_whose_ports_cannot_be_set_back_stays_where_it_was(row, subject, doc,
                                                                   driver_registry):
    """The new line goes away once the discovery has found the master
    there: the restoration of its ports fails with the serial package's
    error, after the master and its entries were moved."""
    master, port = subject.master, subject.port
    front = doc.FrontEnd()
    device = connected_device(doc, subject, front, members=True)
    old_path, old_line = master.address, master.handle
    wire = row.wire(subject)
    assert wire.replug()
    base, discover = master.baseDrv, master.baseDrv.discover

    def found_then_gone(*args, **kwargs):
        found = discover(*args, **kwargs)
        wire.misbehave(GONE)
        return found

    base.discover = found_then_gone
    new_path = wire.path
    with pytest.raises(serial.SerialException):
        master.reconnect()
    del base.discover

    assert (master.address, master.handle) == (old_path, old_line)
    # the port opened on the new line is closed again (the line is gone: its
    # device node is deleted)
    assert [fd for fd, target in open_descriptors()
            if target.removesuffix(" (deleted)") == new_path] == []
    filed = where(driver_registry, master, device)
    assert (filed.master, filed.active, filed.driver, filed.device) == \
        (master, master, device.driver, device)
    assert old_path in filed.addresses and wire.path not in filed.addresses
    assert device._port == (old_path, port) and device._device._address == old_path
    device.disconnect()
    assert driver_registry.getConnectedDevs() == []
