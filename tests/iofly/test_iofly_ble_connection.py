"""The ioFly-BLE base driver and the master's connection on the fake radio
(``peers.iofly_ble``): scan, identity, create, connect and disconnect, the
lost link and its reconnect."""

import asyncio
import threading

import pytest
from bleak.exc import (BleakBluetoothNotAvailableError, BleakDBusError, BleakDeviceNotFoundError,
                       BleakError)

from peers.iofly_ble import PD_IN, RW, IoFlyBleMaster
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base._Korvane import IoFlyBleBaseDriver, IoFlyBleMasterDriver
from velmora.base._KorvaneBase import IoddBaseDriver

M1, M2, OTHER = "AA:00:00:00:00:01", "AA:00:00:00:00:02", "AA:00:00:00:00:09"


def on_loop(coro_fn, timeout=HANG_LIMIT):
    return asyncio.run_coroutine_threadsafe(coro_fn(), IoddBaseDriver._loop).result(timeout)


async def reconnect_ended(master):
    """Returns once the master's reconnect has ended (the loop runs it
    meanwhile)."""
    while master._reconnectRunning:
        await asyncio.sleep(0)


def lines(frontend, head):
    return [line for line in frontend._logger.lines() if line.startswith(head)]


def test_one_base_driver_at_a_time(ble, radio):
    with pytest.raises(Brandolt.DriverException, match=r"^ioFly-BLE already active\.$"):
        IoFlyBleBaseDriver()
    assert ble.getDriverInfo() == {"name": "ioFly-BLE", "version": "1.9.2", "build": "0001",
                                   "date": "2026/02/01"}
    assert (IoFlyBleBaseDriver.isAsync(), IoFlyBleBaseDriver.driverName()) == (True, "ioFly-BLE")


def test_discovery_finds_the_advertising_io_fly_masters(ble, radio):
    from fakes.ble import Advertisement

    IoFlyBleMaster(radio, M1)
    IoFlyBleMaster(radio, M2, named=False)
    radio.devices[OTHER] = Advertisement(service_uuids=(RW,))
    radio.devices["AA:00:00:00:00:0A"] = Advertisement(service_uuids=())
    found = {r.address: r for r in ble.discover()}
    assert sorted(found) == [M1, M2]
    one, two = found[M1], found[M2]
    assert (one.mac, one.vendorId, one.deviceId, one.productCode) == (None,) * 4
    assert (one.name, two.name) == ("ioFly BLE 1", "client name of " + M2)
    assert (one.vendor, one.productName, one.serial) == ("ri-Zid", "ioFly M1", "0012ab")
    assert one.special == {"rssi": -60, "txPower": 4}
    # the masters made for the query stay registered, disconnected
    master = ble.commonDrivers.getMasterDriver(M1)
    assert not master.connected() and master._client is None


# What the BLE library raises for a master it cannot reach, and on a host
# without a Bluetooth service (no system message bus, or no Bluetooth daemon
# on it), with the cause the driver gives.
UNREACHABLE = [
    pytest.param(TimeoutError("no answer from the device"), "no answer in time", id="time-out"),
    pytest.param(BleakDeviceNotFoundError(M1, "Device with address %s was not found." % M1),
                 "device not found", id="not found"),
    pytest.param(FileNotFoundError(2, "No such file or directory"),
                 "no Bluetooth service on this host", id="no bus"),
    pytest.param(ConnectionRefusedError(111, "Connection refused"),
                 "no Bluetooth service on this host", id="bus refuses"),
    pytest.param(BleakDBusError("org.freedesktop.DBus.Error.ServiceUnknown",
                                ["The name org.bluez was not provided by any .service files"]),
                 "the host's Bluetooth service refused", id="no daemon"),
    pytest.param(BleakBluetoothNotAvailableError("Bluetooth adapter is off", None),
                 "Bluetooth is turned off or no adapter was found", id="adapter off"),
    pytest.param(BleakError("No Bluetooth adapters found."), "Bluetooth error", id="no adapter"),
]


@pytest.mark.parametrize("error, cause", UNREACHABLE)
def test_a_master_that_cannot_be_reached_cannot_be_opened(ble, radio, error, cause):
    radio.connects[M1] = [error]
    with pytest.raises(Brandolt.CouldNotOpenMasterException) as e:
        ble.getMaster(M1)
    assert str(e.value) == "ioFly-BLE %s: cannot reach the master over Bluetooth LE: %s (%s)" % (
        M1, cause, error)
    assert e.value.__cause__ is error
    assert not ble.commonDrivers.checkMasterDriver(M1)


def test_create_without_connect_checks_and_leaves_the_master(ble, radio):
    fake = IoFlyBleMaster(radio, M1)
    master = on_loop(lambda: IoFlyBleMasterDriver.create(ble, M1))
    assert ble.commonDrivers.getMasterDriver(M1) is master
    assert not master.connected() and master._client is None
    assert master._masterInfo["Application Tag"] == "ioFly BLE 1"
    assert master.stat is None          # no connect duration was recorded
    assert fake.client.disconnects == 1


def test_get_master_connects_and_subscribes_the_command_channel(ble, radio):
    fake = IoFlyBleMaster(radio, M1)
    master = ble.getMaster(M1, None, True)
    assert master.connected() and ble.commonDrivers.checkActiveMasterDriver(M1)
    assert list(fake.client.notifying) == [RW]
    assert master.stat.masterConnectDuration.count == 1
    assert [frame[0] for _, _, frame in radio.writes] == [32, 33, 34, 35, 36]



def test_get_master_reads_the_caller_s_objects_on_the_caller_s_thread(ble, radio):
    """A discovered-master record, the options and connect are read before
    the coroutine goes to the shared loop: none of the caller's code runs on
    the loop's thread (where a close of the driver could not join it)."""
    from fakes.hostile import Act, Turning

    IoFlyBleMaster(radio, M1)
    act = Act(lambda: None)

    class Record:
        @property
        def address(self):
            act()
            return M1

    class Options(dict):
        def get(self, *args):
            act()
            return super().get(*args)

        def __iter__(self):
            act()
            return super().__iter__()

        def items(self):
            act()
            return super().items()

    master = ble.getMaster(Record(), Options({"ioFly-BLE": {}}), Turning(True, act))
    assert master.connected() and master.address == M1
    assert act.ran and "loop" not in act.threads, act.threads


def test_master_information_of_an_address_takes_no_options(ble, radio):
    """The statistics record handed to getMasterInfo is not taken for
    options of the master made for the query."""
    IoFlyBleMaster(radio, M2)
    stat = ble._getStat(M2, -1)
    info = ble.getMasterInfo(M2, stat)
    assert (info["Address"], info["Product Name"]) == (M2, "ioFly M1")
    assert not ble.commonDrivers.getMasterDriver(M2).connected()


@pytest.mark.parametrize("missing", ["rw", "pd"])
def test_a_device_without_the_io_fly_characteristics_is_refused_and_closed(ble, radio, missing):
    IoFlyBleMaster(radio, M1, **{missing: False})
    with pytest.raises(Brandolt.DriverException,
                       match=r"^ioFly-BLE master not found at AA:00:00:00:00:01$"):
        ble.getMaster(M1, None, True)
    client, = radio.clients
    assert not client.is_connected
    assert not ble.commonDrivers.checkMasterDriver(M1)


def test_a_connect_failing_after_the_link_closes_it(ble, radio):
    fake = IoFlyBleMaster(radio, M1)
    fake.on(33, "21 0a 07 00 00 00 00 02 00 00")        # a failed reply
    with pytest.raises(Brandolt.DriverException, match="Failed command 0x21: error 0x7"):
        ble.getMaster(M1, None, True)
    client, = radio.clients
    assert not client.is_connected
    assert not ble.commonDrivers.checkActiveMasterDriver(M1)


def test_a_lost_link_is_regained(ble, radio, frontend):
    fake = IoFlyBleMaster(radio, M1)
    master = ble.getMaster(M1, None, True)
    back = threading.Event()
    fake.on(36, lambda request: (back.set(), [b"\x24\x0d\x00\x00\x00\x00\x00\x05" + b"1.0.8"])[1])
    radio.connectGate = asyncio.Event()
    radio.connecting.clear()
    radio.clients[-1].lose_link()
    assert radio.connecting.wait(HANG_LIMIT)
    # while the link is regained the master counts as connected, with an error
    assert master.connected() and master.hasConnectionError()
    with pytest.raises(Brandolt.DriverException, match="already connected"):
        master.connect()
    IoddBaseDriver._loop.call_soon_threadsafe(radio.connectGate.set)
    assert back.wait(HANG_LIMIT)
    on_loop(lambda: reconnect_ended(master))
    assert lines(frontend, "WARNING: ") == [
        "WARNING: %s: Connection lost: master out of range or no power. Try reconnecting..." % M1,
        "WARNING: %s: Connection back again" % M1]
    assert radio.clients[-1] is master._client and list(master._client.notifying) == [RW]
    assert master._masterInfo["Firmware Version"] == "1.0.8"


def test_a_wanted_disconnect_is_no_loss(ble, radio, frontend):
    IoFlyBleMaster(radio, M1)
    master = ble.getMaster(M1, None, True)
    master.disconnect()
    assert not master.connected() and master._client is None
    assert lines(frontend, "WARNING: ") == []
    assert not master.hasConnectionError()


def test_a_disconnect_waits_for_an_endless_reconnect_to_stop(ble, radio, frontend, monkeypatch):
    from velmora.base._KorvaneBase import BleBaseDriver, BleMasterDriver

    monkeypatch.setattr(BleBaseDriver, "_discoverTimeout", 3.0)
    monkeypatch.setattr(BleMasterDriver, "_minConnectTimeout", 3.0)
    IoFlyBleMaster(radio, M1)
    master = ble.getMaster(M1, None, True)
    radio.connects[M1] = ["fail"] * 1000
    radio.connecting.clear()
    radio.clients[-1].lose_link()
    assert radio.connecting.wait(HANG_LIMIT)
    master.disconnect()
    assert not master._reconnectRunning and master._client is None
    assert lines(frontend, "INFO: %s: Disconnecting" % M1)
