"""Bluetooth LE without an adapter: a radio of fake masters with scanner and
client classes shaped as the BLE library's, and a test vendor on the real BLE
classes of _KorvaneBase.

- ``Radio``: what is in range. ``devices`` maps an address to its
  advertisement (``Advertisement``: rssi, tx_power, service_uuids); ``masters``
  maps an address to its master information (what the vendor's master reads
  once connected). ``connects`` maps an address to a list of outcomes of the
  next connect attempts, taken in order ("ok", "fail" or an exception to
  raise; "ok" once the list is empty); ``connect_delay`` is how long a connect
  takes; while ``connectGate`` (an ``asyncio.Event``) is set to one, a connect
  also waits for that event (at most ``HANG_LIMIT``). ``connecting`` is set when a connect begins.
  ``scanError`` is raised by every scan; ``busy`` holds the addresses
  whose master another driver has open. ``scans`` and ``clients`` record the
  scans (their keyword arguments) and the clients made. ``Scanner`` and
  ``Client`` are the classes for this radio, to be bound where the driver
  looks them up.
- A client also offers what a GATT client offers, for masters that answer on
  characteristics (``radio.gatt`` maps an address to such a master: its
  ``characteristics`` (``Characteristic`` by handle), ``name``,
  ``read(characteristic)`` and ``written(client, uuid, data)``):
  ``services`` (``get_characteristic(uuid)``, ``characteristics``),
  ``name``, ``read_gatt_char``, ``write_gatt_char`` (kept in
  ``radio.writes`` as (address, uuid, octets); ``writing`` is set when a
  write begins; while ``writeGate`` (an ``asyncio.Event``) is set to one, a
  write is not acknowledged: it waits for that event before its frame
  reaches the master, a write given up meanwhile is kept in
  ``unacknowledged``, and one still waiting after ``HANG_LIMIT`` fails with
  ``ConnectionError``; a link that ended meanwhile fails it too), ``start_notify`` and
  ``stop_notify`` (the handlers in ``notifying``), ``notify(uuid, data)``
  (a notification, delivered on the loop; none once the loop is gone),
  ``close()`` (``closed``) and
  ``lose_link()`` (the link drops: the disconnect call-back on the loop).
  With ``reportDisconnects`` a wanted ``disconnect()`` calls the disconnect
  call-back too, as the BLE library does.
- ``install(monkeypatch)``: a ``Radio`` bound where the driver modules look
  up the BLE library's scanner and client, the class-wide BLE time-outs
  restored after the test.
- ``BleVendorBase``: a ``BleBaseDriver`` named "TEST-BLE" that takes a device
  for one of its masters when it advertises ``SERVICE``; its
  ``_getMasterInfo`` connects to the master on the radio (raising
  ``CouldNotOpenMasterException`` for a busy one). ``discover`` runs the scan
  on the shared loop.
- ``BleVendorMaster``: ``BleMasterDriver`` first, then ``UsbCommDriver`` and
  ``CommonMasterDriver``; its hooks journal their calls in ``calls`` and read
  the master information through the client.
"""

import asyncio
import threading

from velmora.base import Brandolt
from velmora.base._KorvaneBase import (BleBaseDriver, BleMasterDriver, CommonMasterDriver,
                                       IoddBaseDriver, UsbCommDriver, hybrid_method)

from fakes.journal import Recorder
from peers.scripted import HANG_LIMIT

SERVICE = "0000fe00-0000-1000-8000-00805f9b34fb"
VERSION = ("0.3.0", "0007", "2025/02/14")


class Advertisement:
    def __init__(self, rssi=-60, tx_power=4, service_uuids=(SERVICE,)):
        self.rssi, self.tx_power, self.service_uuids = rssi, tx_power, list(service_uuids)


class Device:
    def __init__(self, address):
        self.address = address


def master_info(address, name="Test BLE Master", code="TBM-1"):
    return {"MAC Address": address, "Vendor ID": 0x0456, "Device ID": 0x000102,
            "Application Tag": "tag-" + address[-2:], "Vendor Name": "Test Vendor",
            "Product Name": name, "Product Code": code, "Firmware Version": "2.0",
            "Serial Number": "B" + address[-2:]}


class Characteristic:
    def __init__(self, uuid, handle):
        self.uuid, self.handle = uuid, handle


class Services:
    def __init__(self, characteristics):
        self.characteristics = dict(characteristics)

    def get_characteristic(self, uuid):
        return next((c for c in self.characteristics.values() if c.uuid == uuid), None)


class Radio:
    def __init__(self):
        self.reportDisconnects = False
        self.gatt = {}
        self.writes = []
        self.devices = {}
        self.masters = {}
        self.connects = {}
        self.connect_delay = 0.0
        self.connectGate = None
        self.connecting = threading.Event()
        self.writeGate = None
        self.writing = threading.Event()
        self.unacknowledged = []
        self.scanError = None
        self.busy = set()
        self.scans = []
        self.clients = []
        self.lock = threading.Lock()
        radio = self

        class Scanner:
            @staticmethod
            async def discover(timeout=5.0, return_adv=False, **kwargs):
                radio.scans.append({"timeout": timeout, "return_adv": return_adv, **kwargs})
                await asyncio.sleep(0)
                if radio.scanError is not None:
                    raise radio.scanError
                found = {a: (Device(a), adv) for a, adv in radio.devices.items()}
                return found if return_adv else [d for d, _ in found.values()]

        class Client:
            def __init__(self, address, timeout=10.0, disconnected_callback=None, **kwargs):
                self.address, self.timeout = address, timeout
                self.disconnected_callback = disconnected_callback
                self.is_connected = False
                self.disconnects = 0
                self.notifying = {}
                self.closed = False
                radio.clients.append(self)

            @property
            def _gatt(self):
                return radio.gatt.get(self.address)

            @property
            def services(self):
                gatt = self._gatt
                return Services(gatt.characteristics if gatt else {})

            @property
            def name(self):
                gatt = self._gatt
                return gatt.name if gatt else self.address

            async def read_gatt_char(self, characteristic):
                return self._gatt.read(characteristic)

            async def write_gatt_char(self, uuid, data, response=False):
                if not self.is_connected:
                    raise ConnectionError("not connected")
                radio.writing.set()
                gate = radio.writeGate
                if gate is not None:
                    try:
                        await asyncio.wait_for(gate.wait(), HANG_LIMIT)
                    except asyncio.CancelledError:
                        radio.unacknowledged.append((self.address, uuid, bytes(data)))
                        raise
                    except TimeoutError:
                        raise ConnectionError("no acknowledgement from " + self.address) from None
                    if not self.is_connected:
                        raise ConnectionError("not connected")
                radio.writes.append((self.address, uuid, bytes(data)))
                self._gatt.written(self, uuid, bytes(data))
                await asyncio.sleep(0)

            async def start_notify(self, uuid, handler):
                self.notifying[uuid] = handler

            async def stop_notify(self, uuid):
                if not self.is_connected:
                    raise ConnectionError("not connected")
                self.notifying.pop(uuid, None)

            def notify(self, uuid, data, now=False):
                """A notification of ``uuid``: handed to its handler on the
                loop (``now``: at once, on the caller's thread, which must be
                the loop's)."""
                handler = self.notifying.get(uuid)
                if handler is None:
                    return
                char = self.services.get_characteristic(uuid)
                if now:
                    handler(char, bytes(data))
                    return
                loop = IoddBaseDriver._loop
                if loop is None:
                    return
                try:
                    loop.call_soon_threadsafe(handler, char, bytes(data))
                except RuntimeError:
                    pass  # the loop closed meanwhile: nobody hears it

            def close(self):
                self.closed = True
                self.is_connected = False

            def lose_link(self):
                self.is_connected = False
                if self.disconnected_callback is not None:
                    IoddBaseDriver._loop.call_soon_threadsafe(self.disconnected_callback, self)

            async def connect(self, **kwargs):
                radio.connecting.set()
                if radio.connectGate is not None:
                    await asyncio.wait_for(radio.connectGate.wait(), HANG_LIMIT)
                await asyncio.sleep(radio.connect_delay)
                with radio.lock:
                    plan = radio.connects.get(self.address) or []
                    outcome = plan.pop(0) if plan else "ok"
                if isinstance(outcome, BaseException):
                    raise outcome
                if outcome == "fail":
                    raise TimeoutError("no answer from " + self.address)
                self.is_connected = True
                return True

            async def disconnect(self):
                self.disconnects += 1
                self.is_connected = False
                if radio.reportDisconnects and self.disconnected_callback is not None:
                    self.disconnected_callback(self)
                return True

            def read_info(self):
                """The master information the master sends; {} when it says
                nothing."""
                if not self.is_connected:
                    raise ConnectionError("not connected")
                return dict(radio.masters.get(self.address, {}))

        self.Scanner, self.Client = Scanner, Client


def install(monkeypatch):
    """A ``Radio`` in place of the BLE library's scanner and client, the
    class-wide BLE time-outs and the shared loop's thread attribute
    restored after the test."""
    from velmora.base import _KorvaneBase as K

    r = Radio()
    monkeypatch.setattr(K.IoddBaseDriver, "_thread", K.IoddBaseDriver._thread)
    monkeypatch.setattr(K, "BleakScanner", r.Scanner)
    monkeypatch.setattr(K, "BleakClient", r.Client)
    monkeypatch.setattr(K.BleBaseDriver, "_discoverTimeout", K.BleBaseDriver._discoverTimeout)
    monkeypatch.setattr(K.BleMasterDriver, "_minConnectTimeout",
                        K.BleMasterDriver._minConnectTimeout)
    monkeypatch.setattr(K.BleBaseDriver, "_checkSta", K.BleBaseDriver._checkSta)
    return r


class BleVendorMaster(BleMasterDriver, UsbCommDriver, CommonMasterDriver, Recorder):
    """The test vendor's BLE master driver. ``initError`` and ``cleanupError``
    are raised by the set-up and clean-up hooks when set."""

    @staticmethod
    def driverName():
        return "TEST-BLE"

    @staticmethod
    def getBaseDriverType():
        return BleVendorBase

    def __init__(self, baseDrv, address, options=None, connect=False):
        Recorder.__init__(self)
        UsbCommDriver.__init__(self)
        CommonMasterDriver.__init__(self, baseDrv, address, {} if options is None else options,
                                    connect, 0)
        BleMasterDriver.__init__(self, baseDrv, address, options, connect)
        self.initError = None
        self.cleanupError = None

    def _devDisconnectedCb(self, client):
        self._log("_devDisconnectedCb", client)
        self._hasConnErr = True

    async def _initAfterConnect(self, client):
        self._log("_initAfterConnect", client)
        if self.initError is not None:
            raise self.initError

    async def _cleanupBeforeDisonnect(self, client):
        self._log("_cleanupBeforeDisonnect", client)
        if self.cleanupError is not None:
            raise self.cleanupError

    @hybrid_method
    async def getMasterInfo(self):
        self._log("getMasterInfo")
        await asyncio.sleep(0)
        return self._client.read_info()


class BleVendorBase(BleBaseDriver):
    """The test vendor's BLE base driver; ``asked`` lists the addresses its
    ``_getMasterInfo`` was asked for."""

    @staticmethod
    def driverName():
        return "TEST-BLE"

    @staticmethod
    def getMasterDriverType():
        return BleVendorMaster

    def __init__(self, radio, driverPaths=None, options=None, portNumbering=0):
        BleBaseDriver.__init__(self, driverPaths, options, portNumbering)
        self._version, self._build, self._datum = VERSION
        self.radio = radio
        self.asked = []
        self._active = True
        IoddBaseDriver.commonDrivers.addBaseDriver(self)
        self.refreshOptions(options)

    def _processDiscoverAdv(self, adv):
        return SERVICE in adv.service_uuids

    async def _getMasterInfo(self, address, options):
        self.asked.append(address)
        await asyncio.sleep(0)
        if address in self.radio.busy:
            raise Brandolt.CouldNotOpenMasterException(address + " is held by another driver")
        if address not in self.radio.masters:
            raise ConnectionError("nothing answers at " + address)
        return dict(self.radio.masters[address]), None

    def discover(self, address=None, options=None, match=None, timeout=HANG_LIMIT):
        return asyncio.run_coroutine_threadsafe(self._bleDiscover(address, options, match),
                                                IoddBaseDriver._loop).result(timeout)
