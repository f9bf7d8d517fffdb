"""The TMG USB base, master and device drivers against fake TMG masters on
pseudo-terminals, listed by a substituted serial-port enumerator:
discovery by the USB vendor ID, construction (a second driver for a master
refused before its port is opened), the port configuration within the
firmware's limits, the master information and text form, the device
driver, and the data-storage transfer with the V3 image."""

import json
import os

import pytest
import serial

from fakes.usb_vendor import port_record
from peers.scripted import ANSWER_LIMIT
from peers.tmg_udp import RAW_PREOPERATE, FakeDevice, ds_image, frame, hexframe
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import TmgUsbSerial, TmgUsbSerialBaseDriver, TmgUsbSerialMasterDriver
from velmora.base._KorvaneBase import IoddMasterDriver

pytestmark = pytest.mark.skipif(not hasattr(os, "openpty"), reason="pseudo-terminals needed")

Mode = IoddMasterDriver.Mode
Cfg = IoddMasterDriver.DataStorageCfg
INFO = hexframe("05 00 02 67 00")
ENTRIES = [(0x10, 0, b"Fake Vendor"), (0x40, 1, bytes(range(20))), (0x41, 0, b"\x07")]
FIELDS = (0x0310, 0x020304, 0x11223344)
# Reads of the serial line that wait for the fake's reply as long as a
# loaded machine may take; no event timer.
OPTIONS = {"timeout": ANSWER_LIMIT, "eventCheckPeriod": 0}


def record(entries=ENTRIES, fields=FIELDS):
    dsdata = {}
    for index, subindex, value in entries:
        dsdata.setdefault(index, {})[subindex] = value
    return (*fields, [(i, s) for i, s, _ in entries], dsdata)


@pytest.fixture
def opened(monkeypatch):
    """The serial ports the drivers open, in order (their device paths)."""
    paths = []

    class Recording(serial.Serial):
        def open(self):
            paths.append(self.port)
            super().open()

    monkeypatch.setattr(serial, "Serial", Recording)
    return paths


@pytest.fixture
def master(usb_master):
    """A connected master on a fake with 2 ports (firmware 1.0.4)."""
    return usb_master()


def sent(fake):
    """The requests the fake received, once it has answered all."""
    assert fake.peer.settle()
    return list(fake.peer.requests)


def test_classes():
    names = lambda cls: [c.__name__ for c in cls.__mro__[1:-1]]
    assert names(TmgUsbSerialMasterDriver) == [
        "UsbSerialMasterDriver", "TmgUsbCommDriver", "UsbCommDriver", "CommDriver",
        "TmgCommDriver", "TmgMasterDriver", "CommonMasterDriver", "IoddMasterDriver"]
    assert names(TmgUsbSerialBaseDriver) == ["SerialBaseDriver", "IoddBaseDriver"]
    assert names(TmgUsbSerial) == ["UsbSerial", "CommonDrv", "Korvane"]
    assert [c.__doc__ for c in (TmgUsbSerialBaseDriver, K.TmgUsbCommDriver,
                                TmgUsbSerialMasterDriver, TmgUsbSerial)] == [
        "TMG USB base driver.", "TMG USB comm driver.", "TMG USB master driver.",
        "TMG USB IO-Link driver."]
    assert {c.driverName() for c in (TmgUsbSerialBaseDriver, TmgUsbSerialMasterDriver,
                                     TmgUsbSerial)} == {"TMG-USB"}
    assert TmgUsbSerialBaseDriver.getMasterDriverType() is TmgUsbSerialMasterDriver
    assert TmgUsbSerialMasterDriver.getBaseDriverType() is TmgUsbSerialBaseDriver
    assert TmgUsbSerialMasterDriver.getDriverType() is TmgUsbSerial
    assert TmgUsbSerial.getBaseDriverType() is TmgUsbSerialBaseDriver
    assert TmgUsbSerial.getMasterDriverType() is TmgUsbSerialMasterDriver

    status = TmgUsbSerialMasterDriver.SensorStatus
    assert status.__qualname__ == "TmgUsbSerialMasterDriver.SensorStatus"
    assert [(m.name, int(m), repr(m)) for m in status] == [
        ("SS_LOST", 0, "connection lost"), ("SS_CONNECTED", 1, "connected"),
        ("SS_PREOPERATE", 2, "preoperate"), ("SS_WRONGSENSOR", 16, "wrong sensor"),
        ("SS_MASK", 19, "unknown"), ("SS_EVENTAVAILABLE", 4, "unknown"),
        ("SS_PDVALID", 8, "unknown")]
    commands = TmgUsbSerialMasterDriver.TmgUsbMasterCommands
    assert commands.__qualname__ == "TmgUsbSerialMasterDriver.TmgUsbMasterCommands"
    assert commands.__mro__[1] is Brandolt.MasterCommands


def test_base_driver(usb_base, driver_registry):
    assert usb_base.getDriverInfo() == {"name": "TMG-USB", "version": "1.6.13",
                                        "build": "0005", "date": "2024/11/21"}
    assert driver_registry.getBaseDriver(TmgUsbSerialBaseDriver) is usb_base
    with pytest.raises(Brandolt.DriverException, match="^TMG-USB already active.$"):
        TmgUsbSerialBaseDriver()
    with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
        usb_base.discoveryBlink("/dev/ttyACM0")


def test_a_vid_0x2843_port_is_discovered_and_connected(usb_base, usb_model, usb_ports, quick,
                                                      opened):
    other = usb_model(listed=False)
    fake = usb_model(listed=False)
    usb_ports.append(port_record("/dev/ttyS0", vid=None, pid=None))     # not a USB port
    usb_ports.append(port_record(other.peer.path, vid=0x2630, pid=0x1060))
    usb_ports.append(port_record(fake.peer.path, pid=0x0201, serial_number="TMG-0042"))

    (found,) = usb_base.discover(options=OPTIONS)
    assert opened == [fake.peer.path]
    assert (found.address, found.vendorId, found.deviceId, found.serial) == (
        fake.peer.path, 0x00B0, 0x000102, "TMG-0042")
    assert sent(other) == []
    assert sent(fake) == [INFO]

    master = found._master
    assert isinstance(master, TmgUsbSerialMasterDriver) and not master.connected()
    master.connect(OPTIONS)
    try:
        assert master.connected()
        assert (master.numPorts, master._portModes) == (2, [Mode.OPERATE, Mode.OPERATE])
        info = master._masterInfo
        assert (info["Firmware Version"], info["Serial Number"], info["USB VID"]) == (
            "1.0.4", "TMG-0042", 0x2843)
        assert (info["Product Name"], info["Product Code"]) == (
            "TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0201")
        assert master.read(1, 16) == b"Fake Vendor"
        assert usb_base.discover(fake.peer.path, OPTIONS)._master is master
    finally:
        master.disconnect()
    assert master.handle is None


def test_created_without_connecting_and_a_second_driver_refused_before_opening(
        usb_base, usb_model, driver_registry, quick, opened):
    fake = usb_model()
    path = fake.peer.path
    m = TmgUsbSerialMasterDriver(usb_base, path, OPTIONS)
    assert opened == [path] and sent(fake) == [INFO]
    assert not m.connected() and m.handle is None
    assert driver_registry.getMasterDriver(path) is m
    assert not driver_registry.checkActiveMasterDriver(path)
    assert (m._masterInfo["Firmware Version"], m._masterInfo["Serial Number"]) == (
        "1.0.4", "TMG-0042")
    assert m.commands.getNames() == ("setTransparentMode",)
    assert m.getMasterInfo() is None

    m.connect(OPTIONS)
    fake.peer.requests.clear()
    refused = 'TMG-USB master already active for "%s"' % path
    with pytest.raises(Brandolt.DriverException, match=refused):
        TmgUsbSerialMasterDriver(usb_base, path, OPTIONS, True)
    with pytest.raises(Brandolt.DriverException, match=refused):
        usb_base.getMaster(path, OPTIONS, True)
    assert opened == [path, path] and sent(fake) == []
    assert driver_registry.getMasterDriver(path) is m and m.connected()
    assert m.read(0, 16) == b"Fake Vendor"
    m.disconnect()


def test_a_master_that_does_not_answer_is_not_kept(usb_base, usb_peers, usb_ports, driver_registry,
                                                   quick, opened):
    peer = usb_peers()
    usb_ports.append(port_record(peer.path))
    silent = {"timeout": 0.02, "receiveRetries": 1}
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        TmgUsbSerialMasterDriver(usb_base, peer.path, silent)
    with pytest.raises(Brandolt.CouldNotOpenMasterException, match="^timed out$"):
        usb_base.getMaster(peer.path, silent)
    assert usb_base.discover(options=silent) == []
    assert opened == [peer.path] * 3
    assert not driver_registry.checkMasterDriver(peer.path)
    assert not driver_registry.checkActiveMasterDriver(peer.path)


# ---------------------------------------------------------------------------
# Port configuration.
# ---------------------------------------------------------------------------
NEWER = ["3.2.0", "3.A.0", "3.2", "4.0.0"]
OLDER = ["3.1.9", "3.1", "2.F.F", "3.G.0", "", None, "missing", "no info"]
# dsCfg: allowed below 3.2.0 (or unknown), allowed from 3.2.0 on
SETTINGS = [(Cfg.DISABLED, True, True), (Cfg.ENABLED, True, False),
            (Cfg.UPLOAD, False, False), (Cfg.DOWNLOAD, False, True),
            (Cfg.UPLOAD_DOWNLOAD, False, True)]


@pytest.mark.parametrize("firmware", NEWER + OLDER)
def test_data_storage_settings_follow_the_firmware(master, firmware):
    if firmware == "no info":
        master._masterInfo = None
    elif firmware == "missing":
        del master._masterInfo["Firmware Version"]
    else:
        master._masterInfo["Firmware Version"] = firmware
    for cfg, older, newer in SETTINGS:
        master.fake.peer.requests.clear()
        if newer if firmware in NEWER else older:
            master.setPortConfig(0, dsCfg=cfg)
            assert master.fake.config[0][3] == cfg.value
        else:
            with pytest.raises(Brandolt.NotSupportedError) as e:
                master.setPortConfig(0, dsCfg=cfg)
            assert str(e.value) == ('Setting data storage config "%s" not supported by this '
                                    "master: %s" % (cfg.name, master.address))
            assert sent(master.fake) == []


def test_a_value_that_is_no_data_storage_setting(master):
    with pytest.raises(ValueError):
        master.setPortConfig(0, dsCfg=5)
    assert sent(master.fake) == []


@pytest.mark.parametrize("mode", [Mode.OPERATE_FALLBACK, Mode.PREOPERATE_FALLBACK, Mode.FALLBACK])
def test_fallback_modes_are_refused_whatever_the_firmware(master, mode):
    master._masterInfo["Firmware Version"] = "3.2.0"
    with pytest.raises(Brandolt.NotSupportedError) as e:
        master.setPortConfig(1, mode)
    assert str(e.value) == 'Setting mode "%s" not supported by this master: %s' % (
        mode.name, master.address)
    assert sent(master.fake) == []


def test_the_mode_is_read_back(master, quick):
    fake = master.fake
    master.setPortConfig(1, Mode.SIO_INPUT)
    assert master._portModes[1] == Mode.SIO_INPUT
    assert sent(fake)[-1] == hexframe("05 00 02 10 01")   # the mode read back last
    assert 0.25 in quick.sleeps
    # a master that leaves the port in PREOPERATE
    real = fake._read_config

    def stays_preoperate(request):
        (answer,) = real(request)
        return [answer[:7] + bytes([RAW_PREOPERATE]) + answer[8:]] if request[4] == 1 else [answer]

    fake.peer.on(0x10, stays_preoperate)
    with pytest.raises(Brandolt.DriverException, match="^Could not set mode PREOPERATE to OPERATE$"):
        master.setPortConfig(1, Mode.OPERATE)
    # without a mode nothing is read back after the configuration
    fake.peer.requests.clear()
    master.setPortConfig(0, None, dsCfg=None)
    assert [r[3] for r in sent(fake)][-1] != 0x10


# ---------------------------------------------------------------------------
# Master information, text form, device driver.
# ---------------------------------------------------------------------------
def test_text_form(master, usb_base):
    text = json.loads(repr(master))["IoddMasterDriver"]
    assert list(text) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert (text["address"], text["driverInfo"]["name"], text["portInfo"], text["connected"]) == (
        master.address, "TMG-USB", ["OPERATE", "OPERATE"], True)
    assert text["masterInfo"]["Firmware Version"] == "1.0.4"
    # busy: nothing is asked
    master.fake.peer.requests.clear()
    with master._threadLock:
        assert json.loads(repr(master))["IoddMasterDriver"]["masterInfo"] == "undefined"
    assert sent(master.fake) == []
    # a master that does not answer: the error's text
    master.refreshOptions({"timeout": 0.02})
    master.fake.peer.on(0x67)
    assert json.loads(repr(master))["IoddMasterDriver"]["masterInfo"] == "timed out"
    usb_base._active = False
    try:
        assert json.loads(repr(master)) == {"IoddMasterDriver": "invalid"}
    finally:
        usb_base._active = True


def test_device_driver(master, driver_registry):
    device = TmgUsbSerial(master, 1, None)
    assert device.connect() is True
    assert driver_registry.getPortDriver(master.address, 1) is device
    assert device.read(16) == b"Fake Vendor"
    device.setWriteProcessDataValid(False)
    device.setWriteProcessDataValid(True)
    assert master.fake.commands[-2:] == [(1, 7), (1, 6)]   # PD_OUT_INVALID, PD_OUT_VALID
    device.disconnect()
    assert not device.connected()
    with pytest.raises(Brandolt.NotConnectedException):
        device.read(16)


# ---------------------------------------------------------------------------
# Data storage.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("firmware, v3", [(b"310", True), (b"104", False)], ids=["V3", "standard"])
def test_upload_decodes_the_image_of_the_firmware(usb_master, firmware, v3):
    m = usb_master(ds=True, firmware=firmware)
    m.fake.dsImages[1] = ds_image(*FIELDS, ENTRIES, v3=v3)
    m.fake.dsChunkSize = 16
    assert m.getDataStorage(1)[:5] == record()
    assert not m._threadLock.locked() and m._eventCheckDisabled == 0
    assert m.getDataStorage(0) == (0, 0, 0, [], {}, 0)


@pytest.mark.parametrize("firmware, v3", [(b"310", True), (b"104", False)], ids=["V3", "standard"])
def test_download_confirms_only_the_last_chunk(usb_master, quick, firmware, v3):
    m = usb_master(ds=True, firmware=firmware)
    fake = m.fake
    fake.dsConfirmLastOnly = True
    image = ds_image(*FIELDS, ENTRIES, v3=v3)
    fake.dsChunkSize = -(-len(image) // 3)
    assert m.setDataStorage(1, *record(), 0) is None
    assert [number for number, _ in fake.dsChunks[1]] == [0, 1, 0x82]
    assert fake.dsImages[1] == image
    assert (image[2:5] == b"\x41\x1f\x01") is v3
    assert not m._threadLock.locked() and m._eventCheckDisabled == 0
    assert m.nextdata == b"" and m.handle.in_waiting == 0
    assert m.getDataStorage(1)[:5] == record()


def test_a_failing_last_chunk(usb_master, quick):
    m = usb_master(ds=True)
    fake = m.fake
    fake.dsConfirmLastOnly = True
    fake.dsChunkSize = 512
    fake.peer.on(0x17, lambda request: [frame(0x0B, request[4], "80 11 00")])
    with pytest.raises(Brandolt.DriverException) as e:
        m.setDataStorage(1, *record(), 0)
    assert str(e.value) == "Failed to send DS chunk nr 0 for %s: IO-Link error code 0x8011" % (
        m.address)
    assert not m._threadLock.locked() and m._eventCheckDisabled == 0


def test_data_storage_of_a_closed_master(usb_master):
    m = usb_master(connect=False)
    with pytest.raises(Brandolt.MasterNotConnectedException):
        m.getDataStorage(1)
    with pytest.raises(Brandolt.MasterNotConnectedException):
        m.setDataStorage(1, *record(), 0)
